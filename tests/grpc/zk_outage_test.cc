// Discovery across a ZooKeeper outage, end to end: a real ZooKeeper server that goes away and
// comes back, the name container with its child watch, the transfer pool following the name
// list, and two upstream simulators over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "grpc/pool.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "test_util.h"
#include "tests/support/zk_server.h"
#include "upstream_sim.h"
#include "utils/zookeeper/zk_conn.h"

namespace {

using namespace std::chrono_literals;

std::vector<MetricValue> OneSample() {
  MetricValue m;
  m.Metric = "zk.outage";
  m.Endpoint = "10.1.2.3";
  m.Value = 1;
  m.Timestamp = 1700000000;
  m.MetricType = "gauge";
  m.Frequency = 60;
  return {m};
}

std::set<std::string> Listed() {
  auto all = GetAllServiceAddr("transferns");
  return all ? *all : std::set<std::string>{};
}

TEST(ZkOutage, SessionAndWatchOutliveOutageNewInstanceUsedDeregisteredOneDrained) {
  ZkOptions o;
  o.pass_pause = 200ms;
  o.connecting_pause = 100ms;
  SetZkOptions(o);
  auto server = ZkTestServer::Start();
  ASSERT_TRUE(server) << server.error().text;
  UpstreamSim a(UpstreamSimOptions{}), b(UpstreamSimOptions{});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  auto node = [](const std::string& addr, uint32_t* port) {
    *port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
    return ZkTestServer::EncodeNameNode("127.0.0.1", *port);
  };
  uint32_t port_a = 0, port_b = 0;
  ASSERT_TRUE((*server)->Create("/outage/transfer/a", node(a.Address(), &port_a)));
  const std::string zk = (*server)->ConnectString();

  InstallConfig(TestConfig{});
  FollowNameService();
  ASSERT_TRUE(nameContainer().FetchZkName(zk, "transferns", "/outage/transfer"));
  ASSERT_EQ(Listed(), std::set<std::string>{a.Address()});
  ASSERT_TRUE(Update(OneSample(), 0).ok());
  ASSERT_EQ(a.Records("Update").size(), 1u);
  ASSERT_EQ(GGrpcCache().GetConnNums().count(a.Address()), 1u);

  // The outage: the session loses its server and keeps trying within the session time-out.
  ZkConnPtr session = ZkConnPoolEntry(zk);
  ASSERT_NE(session, nullptr);
  const int64_t id = session->SessionId();
  (*server)->Stop();
  ASSERT_TRUE(WaitUntil([&] { return session->State() == ZkState::kConnecting; }));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE((*server)->Restart());
  const auto back = std::chrono::steady_clock::now();

  // The session and its watch outlive the outage: register b, deregister a.
  ASSERT_TRUE((*server)->Create("/outage/transfer/b", node(b.Address(), &port_b)));
  ASSERT_TRUE((*server)->Delete("/outage/transfer/a"));
  ASSERT_TRUE(WaitUntil([&] { return Listed() == std::set<std::string>{b.Address()}; }, 60s))
      << "the watch did not fire after the outage";
  EXPECT_EQ(ZkConnPoolEntry(zk).get(), session.get());
  EXPECT_EQ(session->SessionId(), id);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - back);
  std::printf("change seen %lld ms after ZooKeeper was back\n",
              static_cast<long long>(seen.count()));
  EXPECT_LT(seen, 35s);  // a reconnection plus the re-read delay (at most 5 s)

  // a's idle connection is closed at the change (by the list's follower, just after the list
  // itself changed); every send now goes to b.
  EXPECT_TRUE(WaitUntil([&] { return GGrpcCache().GetConnNums().count(a.Address()) == 0; }, 5s));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Update(OneSample(), 0).ok());
  EXPECT_EQ(a.Records("Update").size(), 1u);
  EXPECT_EQ(b.Records("Update").size(), 5u);

  // The watch holds again: a later change is seen within seconds.
  ASSERT_TRUE((*server)->Create("/outage/transfer/a2", node(a.Address(), &port_a)));
  EXPECT_TRUE(WaitUntil([&] { return Listed().size() == 2; }, 10s));

  nameContainer().StopWatches();
  GGrpcCache().ClearConn({a.Address(), b.Address()});
  SetZkOptions(ZkOptions{});
}

}  // namespace
