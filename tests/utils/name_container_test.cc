// The name container: record decoding, endpoint lists and choice, and fetching from a real
// ZooKeeper server (child watches, time-limited refresh, unreadable children).
#include "utils/nameservice/name_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/poll.h"
#include "tests/support/zk_server.h"
#include "utils/nameservice/name_update.h"
#include "utils/zookeeper/zk_conn.h"

namespace {

using namespace std::chrono_literals;

// Builds a record with both ip and port set, so `SerializeAsString` on it yields a complete
// record; the cases below that need a missing field build the message by hand instead.
talvex::NameNodeContent Rec(const std::string& ip, uint32_t port) {
  talvex::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

// Flattens a batch into a set of "ip:port" strings, so comparisons ignore order and duplicates;
// any error from `GetNameBatch` gives an empty set, which makes "unset" and "known but empty" look
// alike here. The join is a plain colon, not `JoinHostPort`.
std::set<std::string> Endpoints(NameContainer& c, const std::string& short_name) {
  std::set<std::string> out;
  auto batch = c.GetNameBatch(short_name);
  if (!batch) return out;
  for (const auto& r : *batch) out.insert(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

TEST(NameNodeContentTest, DecodesRequiredFieldsAndRejectsIncompleteRecords) {
  // The length is passed explicitly so the whole byte sequence is kept; the same bytes are both
  // the encoder's expected output and the first decode case.
  const std::string kExample("\x0A\x08" "10.0.0.1" "\x50\xA8\x46", 13);
  EXPECT_EQ(ZkTestServer::EncodeNameNode("10.0.0.1", 9000), kExample);

  talvex::NameNodeContent with_reserved = Rec("10.0.0.2", 80);
  with_reserved.set_reserved(std::string("\x00\x01", 2));
  // An unknown field (number 7, varint 5) is kept and ignored.
  std::string unknown = with_reserved.SerializeAsString() + std::string("\x38\x05", 2);

  // Each of these two lacks one field, so they are written with `SerializePartialAsString`.
  talvex::NameNodeContent ip_only;
  ip_only.set_ip("10.0.0.3");
  talvex::NameNodeContent port_only;
  port_only.set_port(81);

  // Every case is decoded; ip and port are only compared when the case is expected to succeed.
  const struct {
    const char* name;
    std::string data;
    bool ok;
    std::string ip;
    uint32_t port;
  } kCases[] = {
      {"example", kExample, true, "10.0.0.1", 9000},
      {"reserved and unknown field", unknown, true, "10.0.0.2", 80},
      {"no port", ip_only.SerializePartialAsString(), false, "", 0},
      {"no ip", port_only.SerializePartialAsString(), false, "", 0},
      {"empty", "", false, "", 0},
      {"garbage", "\xff\xff\xff", false, "", 0},
      {"ipv6 literal", Rec("::1", 9000).SerializeAsString(), true, "::1", 9000},
      {"unix target", Rec("unix:/tmp/s", 1).SerializeAsString(), false, "", 0},
      {"dns target", Rec("dns:///transfer.example", 9000).SerializeAsString(), false, "", 0},
      {"host name", Rec("transfer.example", 9000).SerializeAsString(), false, "", 0},
      {"address with port", Rec("10.0.0.1:9000", 9000).SerializeAsString(), false, "", 0},
      {"empty ip", Rec("", 9000).SerializeAsString(), false, "", 0},
      {"port 0", Rec("10.0.0.1", 0).SerializeAsString(), false, "", 0},
      {"port 65535", Rec("10.0.0.1", 65535).SerializeAsString(), true, "10.0.0.1", 65535},
      {"port 65536", Rec("10.0.0.1", 65536).SerializeAsString(), false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseNameNodeContent(c.data);
    // An `ASSERT` inside the loop ends the whole test on the first mismatch, and `SCOPED_TRACE`
    // names the case that caused it.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // Every rejection carries the same code, whether the bytes fail to parse or a parsed record
      // fails validation (a host name, a scheme, an embedded port, a port of 0 or above 65535).
      EXPECT_EQ(r.error().code, Errc::kInvalid);
      continue;
    }
    EXPECT_EQ(r->ip(), c.ip);
    EXPECT_EQ(r->port(), c.port);
  }
  EXPECT_EQ(JoinHostPort("10.0.0.1", 9000), "10.0.0.1:9000");
  // IPv6 literals are bracketed so the port separator stays unambiguous.
  EXPECT_EQ(JoinHostPort("::1", 9000), "[::1]:9000");
  // Re-decodes the case with an unknown field to show that the reserved bytes still come through
  // intact beside it.
  auto kept = ParseNameNodeContent(unknown);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reserved(), std::string("\x00\x01", 2));
}

TEST(NameContainerTest, ErrorsForUnsetAndEmptyNames) {
  NameContainer c;
  EXPECT_EQ(c.GetName("transfergray").error().text, "shortname to zk node empty");
  EXPECT_EQ(c.GetNameBatch("transfergray").error().text, "shortname to zk node empty");

  c.SetNameBatch("transferns", {"/t/a"}, {Rec("10.0.0.1", 1)});
  ASSERT_TRUE(c.GetName("transferns"));
  // Empty lists replace the entry rather than removing it, which is why the error text changes.
  c.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(c.GetName("transferns").error().text, "shortname length to zk node empty");
  EXPECT_EQ(c.GetNameBatch("transferns").error().text, "shortname length to zk node empty");
}

TEST(NameContainerTest, BatchKeepsListOrderAndReplacesWholeList) {
  NameContainer c;
  // The paths and records are parallel lists; the batch keeps their given order, not path order
  // ("/h/b" comes first here).
  c.SetNameBatch("heartbeatns", {"/h/b", "/h/a"}, {Rec("10.0.0.2", 2), Rec("10.0.0.1", 1)});
  auto batch = c.GetNameBatch("heartbeatns");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].ip(), "10.0.0.2");
  EXPECT_EQ((*batch)[1].port(), 1u);
  // A second call replaces the whole list, so the earlier two endpoints disappear.
  c.SetNameBatch("heartbeatns", {"/h/c"}, {Rec("10.0.0.3", 3)});
  EXPECT_EQ(Endpoints(c, "heartbeatns"), (std::set<std::string>{"10.0.0.3:3"}));
  EXPECT_EQ(c.DebugString(), "{heartbeatns:[10.0.0.3:3]}");
}

TEST(NameContainerTest, GetNameChoosesUniformly) {
  NameContainer c;
  c.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"},
                 {Rec("10.0.0.1", 1), Rec("10.0.0.2", 2), Rec("10.0.0.3", 3)});
  std::map<std::string, int> seen;
  // The expected count per endpoint is about 3333 with a standard deviation near 47. The bounds of
  // 3000 and 3700 sit roughly seven standard deviations away on each side, so a fair chooser
  // practically never fails.
  constexpr int kCalls = 10000;
  for (int i = 0; i < kCalls; ++i) {
    auto r = c.GetName("transferns");
    ASSERT_TRUE(r);
    // `first` is the chosen ip.
    seen[r->first]++;
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [ip, n] : seen) {
    EXPECT_GE(n, kCalls * 30 / 100) << ip;
    EXPECT_LE(n, kCalls * 37 / 100) << ip;
  }
}

class NameFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZkOptions o;
    o.pass_pause = 100ms;
    o.connecting_pause = 50ms;
    // The options are process-wide, so `TearDown` restores the defaults.
    SetZkOptions(o);
    auto s = ZkTestServer::Shared();
    ASSERT_TRUE(s) << s.error().text;
    server_ = *s;
    // Each test starts with no nodes under /ns, whatever an earlier test left.
    ASSERT_TRUE(server_->DeleteRecursive("/ns"));
    // A short re-read delay makes watch-triggered refreshes arrive quickly.
    c_.SetRereadDelay(50ms);
  }
  void TearDown() override {
    // Watches are stopped before the ZooKeeper options are reset to their defaults.
    c_.StopWatches();
    SetZkOptions(ZkOptions{});
  }
  Status AddInstance(const std::string& path, const std::string& ip, uint32_t port) {
    return server_->Create(path, ZkTestServer::EncodeNameNode(ip, port));
  }

  ZkTestServer* server_ = nullptr;
  NameContainer c_;
};

TEST_F(NameFetchTest, WatchKeepsTheListCurrent) {
  ASSERT_TRUE(AddInstance("/ns/transfer/i1", "10.1.0.1", 8433));
  ASSERT_TRUE(AddInstance("/ns/transfer/i2", "10.1.0.2", 8433));
  std::string zk = server_->ConnectString();

  // A watched fetch reads the children once and leaves one watch running.
  ASSERT_TRUE(c_.FetchZkName(zk, "transferns", "/ns/transfer"));
  EXPECT_EQ(Endpoints(c_, "transferns"),
            (std::set<std::string>{"10.1.0.1:8433", "10.1.0.2:8433"}));
  EXPECT_EQ(c_.ActiveWatches(), 1u);

  // A new instance becomes eligible through the watch, without any refresh pass.
  ASSERT_TRUE(AddInstance("/ns/transfer/i3", "10.1.0.3", 8433));
  ASSERT_TRUE(WaitUntil([&] { return Endpoints(c_, "transferns").size() == 3; }, std::chrono::seconds(60)));
  std::set<std::string> chosen;
  // Keeps drawing until the new instance is actually chosen, not merely listed.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = c_.GetName("transferns");
    if (r) chosen.insert(r->first);
    return chosen.count("10.1.0.3") == 1;
  }, std::chrono::seconds(60)));

  // A child whose record lacks its port is left out; its siblings are served.
  talvex::NameNodeContent no_port;
  no_port.set_ip("10.1.0.4");
  // A record without a port, written partially so it reaches the server as is.
  ASSERT_TRUE(server_->Create("/ns/transfer/i4", no_port.SerializePartialAsString()));
  ASSERT_TRUE(server_->Delete("/ns/transfer/i1"));
  ASSERT_TRUE(WaitUntil([&] {
    return Endpoints(c_, "transferns") ==
           std::set<std::string>{"10.1.0.2:8433", "10.1.0.3:8433"};
  }, std::chrono::seconds(60)));

  // All instances gone: the name is known but has no endpoints.
  for (const char* p : {"/ns/transfer/i2", "/ns/transfer/i3", "/ns/transfer/i4"})
    ASSERT_TRUE(server_->Delete(p));
  ASSERT_TRUE(WaitUntil([&] {
    auto r = c_.GetName("transferns");
    // Once the children are all gone, the name is still known, so the "length" text appears rather
    // than the unset one.
    return !r && r.error().text == "shortname length to zk node empty";
  }, std::chrono::seconds(60)));
  // Renewed after every event, never more than one: a renewal starts the next watch task just
  // before the task that started it ends, so the count settles at one.
  EXPECT_TRUE(WaitUntil([&] { return c_.ActiveWatches() == 1u; })) << c_.ActiveWatches();
}

// Six hosts watch the same service: one registration change reaches all of them at once, and
// their re-reads spread over the random delay instead of arriving together.
TEST_F(NameFetchTest, ReReadsAfterAChangeSpreadOverTheDelay) {
  // With one instance at the start, each host sees two endpoints after the change.
  ASSERT_TRUE(AddInstance("/ns/spread/i1", "10.5.0.1", 8433));
  std::string zk = server_->ConnectString();
  constexpr int kHosts = 6;
  std::vector<std::unique_ptr<NameContainer>> hosts;
  for (int k = 0; k < kHosts; ++k) {
    hosts.push_back(std::make_unique<NameContainer>());
    hosts.back()->SetRereadDelay(2s);
    ASSERT_TRUE(hosts.back()->FetchZkName(zk, "transferns", "/ns/spread"));
  }
  ASSERT_TRUE(AddInstance("/ns/spread/i2", "10.5.0.2", 8433));
  using Clock = std::chrono::steady_clock;
  // A default `time_point` marks a host whose re-read has not been observed yet; each entry is set
  // once.
  std::vector<Clock::time_point> seen(kHosts);
  ASSERT_TRUE(WaitUntil([&] {
    bool all = true;
    for (int k = 0; k < kHosts; ++k) {
      if (seen[k] == Clock::time_point{} && Endpoints(*hosts[k], "transferns").size() == 2)
        seen[k] = Clock::now();
      all = all && seen[k] != Clock::time_point{};
    }
    return all;
  }, 60s));
  auto [first, last] = std::minmax_element(seen.begin(), seen.end());
  // The spread is the gap between the earliest and the latest observed re-read.
  auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first);
  std::printf("six re-reads spread over %lld ms (delay bound 2000 ms)\n",
              static_cast<long long>(spread.count()));
  // Six draws in [0, 2 s) all within 200 ms of each other: about 6 in 100,000.
  EXPECT_GT(spread, 200ms);
  // Each host's watches are stopped before the vector destroys its container.
  for (auto& h : hosts) h->StopWatches();
}

TEST_F(NameFetchTest, TimeLimitedFetchReadsWithoutWatch) {
  ASSERT_TRUE(AddInstance("/ns/heartbeat/h1", "10.2.0.1", 8000));
  // A child holding non-record data is skipped, not fatal.
  ASSERT_TRUE(server_->Create("/ns/heartbeat/h2", "not a record"));
  std::string zk = server_->ConnectString();
  ASSERT_TRUE(c_.FetchZkListNameWithTimeout(zk, "heartbeatns", "/ns/heartbeat", 10s));
  EXPECT_EQ(Endpoints(c_, "heartbeatns"), (std::set<std::string>{"10.2.0.1:8000"}));
  // The time-limited fetch sets no watch.
  EXPECT_EQ(c_.ActiveWatches(), 0u);

  // A listing that fails keeps the previous list.
  auto st = c_.FetchZkListNameWithTimeout(zk, "heartbeatns", "/ns/none", 10s);
  ASSERT_FALSE(st);
  // The server's not-found error passes through unchanged.
  EXPECT_EQ(st.error().code, Errc::kNotFound);
  EXPECT_EQ(Endpoints(c_, "heartbeatns"), (std::set<std::string>{"10.2.0.1:8000"}));

  // One pass over a name list: the first failing name ends it.
  NameList names{{"heartbeatns", "/ns/heartbeat"}, {"transferns", "/ns/missing"}};
  // The first pass fails because /ns/missing has no node; once a child exists, the same list
  // succeeds.
  EXPECT_FALSE(updateListNamesWithTimeout(c_, zk, names, 10s));
  ASSERT_TRUE(AddInstance("/ns/missing/t1", "10.2.0.9", 9));
  EXPECT_TRUE(updateListNamesWithTimeout(c_, zk, names, 10s));
  EXPECT_EQ(Endpoints(c_, "transferns"), (std::set<std::string>{"10.2.0.9:9"}));
}

TEST_F(NameFetchTest, UpdateNamesWithUnreachableZooKeeperLeavesNamesUnset) {
  // A free port has no listener, so every connection attempt is refused.
  std::string zk = "127.0.0.1:" + std::to_string(ZkTestServer::FreePort());
  updateNames(c_, zk, {{"transferns", "/ns/transfer"}, {"heartbeatns", "/ns/heartbeat"}}, 1ms);
  EXPECT_EQ(c_.GetName("transferns").error().text, "shortname to zk node empty");
  EXPECT_EQ(c_.GetName("heartbeatns").error().text, "shortname to zk node empty");
  // A failed connection leaves nothing in the pool.
  EXPECT_EQ(ZkConnPoolEntry(zk), nullptr);
  // Each name keeps being fetched in the background until a watch holds.
  EXPECT_EQ(c_.ActiveWatches(), 2u);
}

TEST(GetInstanceTest, ProcessWideContainer) {
  // `nameContainer()` is shared by the whole process, so this entry persists for later tests in
  // the binary. `GetInstance` returns the chosen ip and port, or no value when the name is unset.
  nameContainer().SetNameBatch("transferns", {"/x/a"}, {Rec("10.9.0.1", 8433)});
  auto one = GetInstance("transferns");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->first, "10.9.0.1");
  EXPECT_EQ(one->second, 8433u);
  EXPECT_FALSE(GetInstance("transfergray").has_value());
}

}  // namespace
