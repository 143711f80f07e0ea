// The connection pools and the heartbeat hash ring.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <regex>

#include "common/task.h"
#include "grpc/pool.h"
#include "grpc/rpc_util.h"
#include "grpc/stats.h"
#include "prom/prom.h"
#include "test_util.h"

namespace {

TEST(HashRing, PicksTheEndpointsOfTheExamples) {
  EXPECT_EQ(Crc32("hello"), 0x3610a686u);
  HashRing ring({"10.0.0.1:9000", "10.0.0.2:9000"});
  struct Case {
    const char* agent_ip;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.4", "10.0.0.1:9000"},
      {"10.1.2.3", "10.0.0.2:9000"},  // above every virtual node: wraps around
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_ip);
    auto got = ring.Get(c.agent_ip);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HashRing, WrapsAroundAndSpreadsAgents) {
  const std::set<std::string> eps = {"10.0.0.1:9000", "10.0.0.2:9000"};
  // The largest virtual-node hash: every key above it belongs to the smallest node.
  uint32_t max_hash = 0, min_hash = UINT32_MAX;
  std::string min_ep;
  for (const auto& e : eps) {
    for (int i = 0; i < HashRing::kReplicas; ++i) {
      uint32_t h = Crc32(std::to_string(i) + e);
      max_hash = std::max(max_hash, h);
      if (h < min_hash) {
        min_hash = h;
        min_ep = e;
      }
    }
  }
  EXPECT_GT(Crc32("10.1.2.3"), max_hash);
  EXPECT_EQ(min_ep, "10.0.0.2:9000");

  HashRing ring(eps);
  std::map<std::string, int> counts;
  for (int a = 0; a < 40; ++a) {
    for (int b = 0; b < 50; ++b) counts[*ring.Get(Sprintf("10.%d.%d.7", a, b))]++;
  }
  ASSERT_EQ(counts.size(), 2u);
  for (const auto& [ep, n] : counts) {
    SCOPED_TRACE(ep);
    EXPECT_GT(n, 600);  // of 2000: each endpoint gets about half
  }
  auto empty = HashRing({}).Get("10.1.2.3");
  EXPECT_FALSE(empty.ok());
}

// Puts one idle (never connected) channel per address into an empty pool: all are taken
// first (so each is a new dial), then given back.
void AddIdle(GrpcCache& pool, const std::vector<std::string>& addrs) {
  std::vector<GrpcConn> out;
  for (const auto& a : addrs) {
    auto t = pool.GetOneConn(a);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->created);
    out.push_back(std::move(t->conn));
  }
  for (auto& c : out) c.Close();
}

TEST(GrpcCache, ReusesAnyIdleConnectionWithoutDialing) {
  InstallConfig({});
  GrpcCache pool;
  AddIdle(pool, {"10.0.0.1:9000"});
  // The first one is taken by the second request: dial a second address separately.
  auto second = pool.GetOneConn("10.0.0.2:9000");
  ASSERT_TRUE(second.ok());
  auto first_again = pool.GetOneConn("10.0.0.2:9000");
  ASSERT_TRUE(first_again.ok());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->addr, "10.0.0.1:9000");
  EXPECT_TRUE(first_again->created);
  EXPECT_EQ(first_again->addr, "10.0.0.2:9000");
  second->conn.Close();
  first_again->conn.Close();
  EXPECT_EQ(pool.GetConnNums(),
            (std::map<std::string, int>{{"10.0.0.1:9000", 1}, {"10.0.0.2:9000", 1}}));

  auto t = pool.GetOneConn("10.0.0.3:9000");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->created);
  EXPECT_TRUE(t->addr == "10.0.0.1:9000" || t->addr == "10.0.0.2:9000") << t->addr;
  EXPECT_EQ(t->conn.addr, t->addr);
  EXPECT_EQ(pool.GetConnNums().count("10.0.0.3:9000"), 0u);
  t->conn.Close();
}

TEST(GrpcCache, GiveBackAfterClearClosesTheConnection) {
  InstallConfig({});
  GrpcCache pool;
  auto t = pool.GetOneConn("10.0.0.1:9000");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"10.0.0.1:9000", 0}}));
  std::weak_ptr<grpc::Channel> weak = t->conn.C;
  pool.ClearConn({"10.0.0.1:9000"});
  t->conn.Close();
  EXPECT_TRUE(pool.GetConnNums().empty());
  EXPECT_TRUE(weak.expired());  // the channel was released, not kept
  EXPECT_TRUE(pool.GetConnInfo().empty());
}

TEST(GrpcCache, ConnInfoListsIdleTimes) {
  InstallConfig({});
  GrpcCache pool;
  AddIdle(pool, {"10.0.0.1:9000"});
  auto t = pool.GetOneConn("10.0.0.1:9000");  // out: the entry stays, without idle ones
  ASSERT_TRUE(t.ok());
  auto info = pool.GetConnInfo();
  EXPECT_TRUE(info.empty());
  t->conn.Close();
  info = pool.GetConnInfo();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info["10.0.0.1:9000"].size(), 1u);
  EXPECT_TRUE(std::regex_match(info["10.0.0.1:9000"][0],
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << info["10.0.0.1:9000"][0];
}

TEST(GrpcCache, ConnectionInFailureIsNeverHandedOut) {
  InstallConfig({});
  GrpcCache pool;
  auto t = pool.GetOneConn("127.0.0.1:1");  // nothing listens on port 1
  ASSERT_TRUE(t.ok());
  auto ch = t->conn.C;
  ch->GetState(true);  // start connecting
  ASSERT_TRUE(WaitUntil([&] { return ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }));
  // Given back in failure: closed, not kept.
  t->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.1:1", 0}}));

  // Taken from the pool in failure: dropped, and a fresh dial is made instead.
  auto u = pool.GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(u.ok());
  auto bad = u->conn.C;
  pool.RestoreConn(std::move(u->conn), "127.0.0.1:1");  // force it in
  EXPECT_EQ(pool.GetConnNums()["127.0.0.1:1"], 1);
  bad->GetState(true);
  ASSERT_TRUE(WaitUntil([&] { return bad->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }));
  bad.reset();
  auto v = pool.GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->created);
  EXPECT_EQ(pool.GetConnNums()["127.0.0.1:1"], 0);
  EXPECT_EQ(ConnStateName(v->conn.C), "IDLE");
  v->conn.Close();
}

TEST(GrpcCache, ExpiryClearsAddressesThatLeftTheNameService) {
  InstallConfig({});
  GrpcCache pool;
  // 10.0.0.9: e.g. a fixed transfer.addr that the name service does not list.
  AddIdle(pool, {"10.0.0.1:9000", "10.0.0.9:9000"});
  auto cleared = pool.ClearExpireOnce({"10.0.0.1:9000", "10.0.0.2:9000"});
  EXPECT_EQ(cleared, std::vector<std::string>{"10.0.0.9:9000"});
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"10.0.0.1:9000", 1}}));
}

// An instance that left the name service gets no more traffic while it still answers: its
// idle connections are closed at the change, the ones out are closed when given back, and an
// idle connection to an address not listed is never handed out for another request.
TEST(GrpcCache, OnlyListedAddressesGetIdleConnections) {
  InstallConfig({});
  GrpcCache pool;
  AddIdle(pool, {"10.0.0.1:9000", "10.0.0.2:9000"});
  auto out = pool.GetOneConn("10.0.0.1:9000");  // the first idle one: 10.0.0.1
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->addr, "10.0.0.1:9000");

  // 10.0.0.1 deregistered, 10.0.0.3 registered.
  EXPECT_EQ(pool.ClearExpireOnce({"10.0.0.2:9000", "10.0.0.3:9000"}),
            std::vector<std::string>{"10.0.0.1:9000"});
  out->conn.Close();  // given back after the change: closed
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"10.0.0.2:9000", 1}}));

  auto other = pool.GetOneConn("10.0.0.3:9000");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->created);
  EXPECT_EQ(other->addr, "10.0.0.2:9000");
  // A connection dialed for an unlisted address (a fixed transfer.addr) serves that address,
  // never another one.
  AddIdle(pool, {"10.0.0.9:9000"});
  auto fresh = pool.GetOneConn("10.0.0.3:9000");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);  // 10.0.0.9's idle connection was not taken
  EXPECT_EQ(fresh->addr, "10.0.0.3:9000");
  auto fixed = pool.GetOneConn("10.0.0.9:9000");
  ASSERT_TRUE(fixed.ok());
  EXPECT_FALSE(fixed->created);
  EXPECT_EQ(fixed->addr, "10.0.0.9:9000");
  other->conn.Close();
  fresh->conn.Close();
  fixed->conn.Close();
}

TEST(GrpcCache, ExpiryTaskUsesTheNameServiceAndSkipsWhenItIsEmpty) {
  InstallConfig({});
  GrpcCache pool;
  AddIdle(pool, {"10.0.0.1:9000", "10.0.0.9:9000"});
  SetEndpoints("transferns", {});
  TaskGroup tasks;
  tasks.Start("expire", [&](std::stop_token st) {
    pool.ClearExpireConns(st, "transferns", std::chrono::milliseconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several ticks, no endpoints
  EXPECT_EQ(pool.GetConnNums().size(), 2u);
  SetEndpoints("transferns", {"10.0.0.1:9000"});
  EXPECT_TRUE(WaitUntil([&] { return pool.GetConnNums().size() == 1; }));
  tasks.StopAll();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"10.0.0.1:9000", 1}}));
}

TEST(GrpcCache, HeartbeatConnectionFollowsTheRing) {
  TestConfig c;
  c.ip = "10.1.2.4";
  InstallConfig(c);
  SetEndpoints("heartbeatns", {"10.0.0.1:9000", "10.0.0.2:9000"});
  GrpcCache pool;
  auto t = pool.GetOneHbsConn();
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->created);
  EXPECT_EQ(t->conn.addr, "10.0.0.1:9000");
  t->conn.Close();
  auto again = pool.GetOneHbsConn();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  again->conn.Close();

  c.ip = "10.1.2.3";
  InstallConfig(c);
  auto other = pool.GetOneHbsConn();
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->created);  // the idle one belongs to another endpoint
  EXPECT_EQ(other->conn.addr, "10.0.0.2:9000");
  other->conn.Close();

  SetEndpoints("heartbeatns", {});
  EXPECT_FALSE(pool.GetOneHbsConn().ok());
  auto all = GetAllServiceAddr("heartbeatns");
  EXPECT_FALSE(all.ok());
}

// The connection-count families are prom gauge families like every other gauge of the agent.
TEST(GrpcCache, ConnectionCountFamiliesRenderAsGauges) {
  TransferConnCreateNums().WithLabelValues({"TransferCreate"}).Set(3);
  HbsConnCreateNums().WithLabelValues({"HbsCreate"}).Set(2);
  prom::Registry r;
  ASSERT_TRUE(r.Register(&TransferConnCreateNums()).ok());
  ASSERT_TRUE(r.Register(&HbsConnCreateNums()).ok());
  EXPECT_EQ(r.Gather(),
            "# HELP heartbeat_connections_create connections create nums\n"
            "# TYPE heartbeat_connections_create gauge\n"
            "heartbeat_connections_create{connections=\"HbsCreate\"} 2\n"
            "# HELP transfer_connections_create connections create nums\n"
            "# TYPE transfer_connections_create gauge\n"
            "transfer_connections_create{connections=\"TransferCreate\"} 3\n");
}

TEST(GrpcCache, ServiceAddressesFromTheNameService) {
  SetEndpoints("transferns", {"10.0.0.1:9000", "10.0.0.2:8000"});
  auto all = GetAllServiceAddr("transferns");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::set<std::string>{"10.0.0.1:9000", "10.0.0.2:8000"}));
  EXPECT_FALSE(GetAllServiceAddr("transfergray").ok());
}

}  // namespace

namespace {

TEST(GrpcCache, ConnectionMadeUnderOtherTlsSettingsIsClosedNotReused) {
  InstallConfig({});
  GrpcCache pool;
  AddIdle(pool, {"10.0.0.1:9000"});
  // A reload turns TLS on (or installs new files): the idle plain-text connection must not
  // carry the next call.
  auto cfg = ParseConfig(R"({"ip":"10.1.2.3","package":{"frequency":10},"tls":{"enabled":true}})");
  ASSERT_TRUE(cfg.ok());
  (*cfg)->tls.generation = Config()->tls.generation + 1;
  SetConfig(*cfg);
  auto t = pool.GetOneConn("10.0.0.1:9000");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->created);
  EXPECT_EQ(t->conn.tlsGeneration, (*cfg)->tls.generation);
  t->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"10.0.0.1:9000", 1}}));
  // Under unchanged settings the connection is reused.
  auto again = pool.GetOneConn("10.0.0.1:9000");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  again->conn.Close();
  InstallConfig({});
}

TEST(TlsFailureReason, NamesTheHandshakeFaultFromTheCallError) {
  const std::string pre = "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: ";
  struct Case {
    std::string message;
    std::string reason;
  } cases[] = {
      {pre + "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed",
       "untrusted certificate (unknown CA, expired or not yet valid)"},
      {pre + "Peer name upstream.test is not in peer certificate", "name mismatch (tls.server_name)"},
      {pre + "Ssl handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number",
       "no TLS at the address (a plain-text service?)"},
      {pre + "Ssl handshake failed: SSL_ERROR_SSL: error:0A00045C:SSL routines::tlsv13 alert certificate required",
       "no client certificate"},
      {"failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:1: Socket closed",
       "closed in the handshake (does the service require a client certificate?)"},
      {pre + "Ssl handshake failed: SSL_ERROR_SSL: error:0A000410:SSL routines::sslv3 alert handshake failure",
       "handshake failed: sslv3 alert handshake failure"},
      {"failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:1: Connection refused", ""},
      {"Deadline Exceeded", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TlsFailureReason(grpc::Status(grpc::StatusCode::UNAVAILABLE, c.message)), c.reason)
        << c.message;
  }
  EXPECT_EQ(TlsFailureReason(grpc::Status::OK), "");
}

}  // namespace
