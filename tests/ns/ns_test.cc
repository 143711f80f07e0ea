// Name-service start-up and refresh against a real ZooKeeper server, in process.
#include "ns/ns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/task.h"
#include "support/poll.h"
#include "tests/support/zk_server.h"
#include "utils/zookeeper/zk_conn.h"

namespace {

using namespace std::chrono_literals;

// Heartbeat and transfer namespaces sit under /nst. An empty gray leaves transfergray out of the
// name list.
ConfigPtr MakeConfig(const std::string& zk, const std::string& gray) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->zk.Set(zk);
  cfg->heartbeat.ns = "/nst/hbs";
  cfg->transfer.ns.Set("/nst/transfer");
  cfg->transfer.gray = gray;
  return cfg;
}

// Collects the distinct IPs of one short name's batch. A name with no batch gives an empty set
// instead of failing.
std::set<std::string> Ips(NameContainer& c, const std::string& short_name) {
  std::set<std::string> out;
  if (auto b = c.GetNameBatch(short_name)) {
    for (const auto& r : *b) out.insert(r.ip());
  }
  return out;
}

class NameServiceTest : public ::testing::Test {
 protected:
  // Shortens the ZooKeeper client's pauses so connect and pass loops finish quickly. It then
  // rebuilds /nst on the shared server with one node per namespace: t1 for transfer, h1 for
  // heartbeat and g1 for gray.
  void SetUp() override {
    ZkOptions o;
    o.pass_pause = 100ms;
    o.connecting_pause = 50ms;
    SetZkOptions(o);
    auto s = ZkTestServer::Shared();
    ASSERT_TRUE(s) << s.error().text;
    server_ = *s;
    ASSERT_TRUE(server_->DeleteRecursive("/nst"));
    ASSERT_TRUE(server_->Create("/nst/transfer/t1", ZkTestServer::EncodeNameNode("10.3.0.1", 8433)));
    ASSERT_TRUE(server_->Create("/nst/hbs/h1", ZkTestServer::EncodeNameNode("10.3.1.1", 6030)));
    ASSERT_TRUE(server_->Create("/nst/gray/g1", ZkTestServer::EncodeNameNode("10.3.2.1", 8433)));
  }
  // The config and the ZooKeeper options are process-wide, so both go back to defaults for the
  // tests that follow. The tasks and watches started here are stopped first.
  void TearDown() override {
    tasks_.StopAll();
    c_.StopWatches();
    SetConfig(std::make_shared<GlobalConfig>());
    SetZkOptions(ZkOptions{});
  }
  // Refreshes every 50 ms within a 10 s bound, with 1 ms between retries, into the fixture's own
  // container and task group.
  NameServiceOptions Options() {
    NameServiceOptions o;
    o.refresh_interval = 50ms;
    o.refresh_limit = 10s;
    o.retry_pause = 1ms;
    o.container = &c_;
    o.tasks = &tasks_;
    return o;
  }

  ZkTestServer* server_ = nullptr;
  NameContainer c_;
  TaskGroup tasks_;
};

TEST(NameListTest, GrayOnlyWhenConfigured) {
  auto without = MakeConfig("zk:2181", "");
  EXPECT_EQ(BuildNameList(*without),
            (NameList{{"heartbeatns", "/nst/hbs"}, {"transferns", "/nst/transfer"}}));
  auto with = MakeConfig("zk:2181", "/nst/gray");
  EXPECT_EQ(BuildNameList(*with), (NameList{{"heartbeatns", "/nst/hbs"},
                                             {"transferns", "/nst/transfer"},
                                             {"transfergray", "/nst/gray"}}));
}

TEST(ZkSessionTimeoutTest, FromTheSetting) {
  const struct {
    int64_t setting;
    std::chrono::milliseconds want;
  } kCases[] = {{0, 30s}, {-4, 30s}, {10, 10s}, {30, 30s}, {120, 120s}};
  for (const auto& c : kCases) EXPECT_EQ(ZkSessionTimeout(c.setting), c.want) << c.setting;
}

TEST_F(NameServiceTest, StartUpFetchesNamesAndGrayStaysUnsetWhenEmpty) {
  auto cfg = MakeConfig(server_->ConnectString(), "");
  cfg->zk_session_timeout = 12;
  SetConfig(cfg);
  auto o = Options();
  // A 600 s interval keeps the refresh pass out of the way, so everything checked below comes from
  // the start-up fetch.
  o.refresh_interval = 600s;
  InitNameService(o);
  EXPECT_EQ(Ips(c_, "transferns"), std::set<std::string>{"10.3.0.1"});
  EXPECT_EQ(Ips(c_, "heartbeatns"), std::set<std::string>{"10.3.1.1"});
  EXPECT_EQ(c_.GetName("transfergray").error().text, "shortname to zk node empty");
  // One watch each for transferns and heartbeatns; gray has none because it is not configured.
  EXPECT_EQ(c_.ActiveWatches(), 2u);
  // zk.session_timeout is what the sessions opened from now on ask for; the other timings stay.
  EXPECT_EQ(GetZkOptions().session_timeout, 12s);
  EXPECT_EQ(GetZkOptions().pass_pause, 100ms);
}

// The refresh pass alone (watches stopped) picks up a change, reading zk afresh each pass.
TEST_F(NameServiceTest, RefreshPassUsesCurrentZkValue) {
  SetConfig(MakeConfig(server_->ConnectString(), "/nst/gray"));
  InitNameService(Options());
  EXPECT_EQ(Ips(c_, "transfergray"), std::set<std::string>{"10.3.2.1"});
  // With the watches gone, only the 50 ms refresh pass can notice the t2 node created next.
  c_.StopWatches();

  ASSERT_TRUE(server_->Create("/nst/transfer/t2", ZkTestServer::EncodeNameNode("10.3.0.2", 8433)));
  ASSERT_TRUE(WaitUntil([&] { return Ips(c_, "transferns").size() == 2; }, std::chrono::seconds(60)));

  // The configuration now names another (equivalent) connection string: the next passes use it.
  std::string other = server_->ConnectString() + "," + server_->ConnectString() + "," +
                      server_->ConnectString();
  // Three copies of one address make a new string for the same server. A pool entry appearing
  // under exactly that string shows that a pass read the changed zk value.
  Config()->zk.Set(other);
  ASSERT_TRUE(WaitUntil([&] { return ZkConnPoolEntry(other) != nullptr; }, std::chrono::seconds(60)));
}

TEST_F(NameServiceTest, FaultInRefreshTaskRestartsNameService) {
  SetConfig(MakeConfig(server_->ConnectString(), ""));
  auto o = Options();
  auto faults = std::make_shared<std::atomic<int>>(0);
  // Throws on the first pass only; fetch_add returns the old count, so the second and later passes
  // run normally.
  o.before_pass = [faults] {
    if (faults->fetch_add(1) == 0) throw std::runtime_error("injected");
  };
  InitNameService(o);
  // The watches are removed by hand, so their return to two can only come from the restarted
  // service. faults >= 2 shows that a pass ran after the injected fault.
  c_.StopWatches();
  ASSERT_EQ(c_.ActiveWatches(), 0u);
  // The restart fetches again with watches and starts a new refresh task.
  ASSERT_TRUE(WaitUntil([&] { return c_.ActiveWatches() == 2 && faults->load() >= 2; }, std::chrono::seconds(60)));
}

}  // namespace
