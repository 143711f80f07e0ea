// The checks of GET /api/health over the facts they are drawn from.
#include "http/health.h"

#include <gtest/gtest.h>

#include "support/json_view.h"

namespace {

using namespace std::chrono_literals;

// A fixed clock: the facts carry now, so every age below is computed from this value and no real
// time is involved.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kMiB = 1048576;

// Builds one group's progress; overdue is how late the group is, and the default 0 ms means on
// time.
GroupProgress Group(const char* name, int64_t interval, bool ran, bool ok, int overdue_ms = 0) {
  GroupProgress g;
  g.name = name;
  g.interval = interval;
  g.ran = ran;
  g.last_ok = ok;
  g.overdue = std::chrono::milliseconds(overdue_ms);
  return g;
}

// A healthy agent: every group on time and succeeding, the last batch acknowledged 5 s ago,
// a small spool, a connected ZooKeeper session.
http::HealthFacts Healthy() {
  // Baseline in which all five checks pass; each case changes only what it tests.
  http::HealthFacts f;
  f.now = kNow;
  f.groups = {Group("cpu", 10, true, true), Group("mem", 60, true, true)};
  f.last_ack = kNow - 5;
  f.send_age = 300;
  f.spool_on = true;
  // 10 MiB used of a 1024 MiB limit, far below the 90% spool threshold.
  f.spools = {{"resend.datadir", 10 * kMiB, 1024 * kMiB}};
  f.zk_state = "StateHasSession";
  f.zk_connected = true;
  return f;
}

// Finds a check by name; an unknown name returns a static "missing" entry with an empty reason, so
// a renamed check fails the reason comparison instead of being skipped.
const http::HealthCheck& Check(const std::vector<http::HealthCheck>& checks, const std::string& name) {
  for (const auto& c : checks) {
    if (c.name == name) return c;
  }
  static http::HealthCheck none{"missing", false, ""};
  return none;
}

}  // namespace

// Each case changes the baseline; five checks must always come back, exactly the named one fails
// (or none), one check's reason is compared, and the overall verdict is healthy only when no check
// fails.
TEST(Health, ChecksAndReasons) {
  struct Case {
    const char* name;
    void (*change)(http::HealthFacts&);
    const char* check;  // the one check that fails, "" for none
    const char* reason;  // the checked check's reason
    const char* checked;  // the check whose reason is compared
  } cases[] = {
      {"healthy", [](http::HealthFacts&) {}, "", "last batch acknowledged 5 s ago", "transfer"},
      {"group_late", [](http::HealthFacts& f) { f.groups[1].overdue = 1ms; }, "collection",
       "not run within twice the interval: mem (interval 60 s)", "collection"},
      {"not_started", [](http::HealthFacts& f) { f.groups.clear(); }, "",
       "collection has not started yet", "collection"},
      {"collection_off",
       [](http::HealthFacts& f) {
         // Collection switched off with no groups still passes, only with a different reason.
         f.collecting = false;
         f.groups.clear();
       },
       "", "collection is off (transfer.enabled is false)", "collection"},
      {"pass_failed", [](http::HealthFacts& f) { f.groups[0].last_ok = false; }, "collector_passes",
       "a collector failed in the last pass of: cpu", "collector_passes"},
      {"failed_group_not_run_yet_counts_not",
       [](http::HealthFacts& f) { f.groups[0] = Group("cpu", 10, false, false); }, "",
       "the last pass of all 1 groups that ran succeeded", "collector_passes"},
      {"nothing_due",
       [](http::HealthFacts& f) {
         // With neither an acknowledgement nor a failure start there is nothing to judge, and
         // transfer passes.
         f.last_ack = 0;
         f.unacked_since = 0;
       },
       "", "nothing due yet", "transfer"},
      {"failing_within_the_age",
       [](http::HealthFacts& f) { f.unacked_since = kNow - 300; }, "",
       "batches failing for 300 s, within http.health_send_age 300 s; last batch acknowledged 5 s ago",
       "transfer"},
      {"failing_beyond_the_age",
       [](http::HealthFacts& f) {
         // Failing for 301 s exceeds the 300 s age, so transfer fails; the reason still reports
         // the acknowledgement 400 s back.
         f.last_ack = kNow - 400;
         f.unacked_since = kNow - 301;
       },
       "transfer",
       "batches failing for 301 s, beyond http.health_send_age 300 s; last batch acknowledged 400 s ago",
       "transfer"},
      {"never_acknowledged",
       [](http::HealthFacts& f) {
         // Never acknowledged and failing 11 s against an age of 10 s: transfer fails, and the
         // reason says no batch was acknowledged.
         f.last_ack = 0;
         f.send_age = 10;
         f.unacked_since = kNow - 11;
       },
       "transfer",
       "batches failing for 11 s, beyond http.health_send_age 10 s; no batch acknowledged yet",
       "transfer"},
      {"age_not_positive_is_300",
       [](http::HealthFacts& f) {
         // A send_age of 0 is replaced by 300, so failing for 299 s is still within the limit.
         f.send_age = 0;
         f.unacked_since = kNow - 299;
       },
       "", "batches failing for 299 s, within http.health_send_age 300 s; last batch acknowledged 5 s ago",
       "transfer"},
      {"spool_below_90", [](http::HealthFacts& f) { f.spools[0].bytes = 1024 * kMiB * 9 / 10 - 1; },
       "", "resend.datadir 921 of 1024 MiB", "spool"},
      {"spool_at_90",
       [](http::HealthFacts& f) {
         // 1024 MiB is 1073741824 bytes; 9/10 of that, truncated, is 966367641, and one more byte
         // makes this spool fail. Both this case and the one below 90% print 921 MiB (truncated
         // from about 921.6), so the test compares bytes, not displayed MiB.
         f.spools.push_back({"resend.datadirgray", 1024 * kMiB * 9 / 10 + 1, 1024 * kMiB});
       },
       "spool", "at 90% of resend.maxsize or more: resend.datadirgray 921 of 1024 MiB", "spool"},
      {"spool_off", [](http::HealthFacts& f) { f.spool_on = false; }, "",
       "spool is off (resend.enabled is false)", "spool"},
      {"zk_down_addresses_known",
       [](http::HealthFacts& f) {
         // ZooKeeper down while discovery still holds two transfer addresses: discovery passes.
         f.zk_state = "StateConnecting";
         f.zk_connected = false;
         f.transfer_addresses = 2;
       },
       "", "ZooKeeper session StateConnecting; discovery keeps 2 transfer addresses", "discovery"},
      {"zk_down_nothing_known",
       [](http::HealthFacts& f) {
         // No session state and no known address: discovery is the failing check.
         f.zk_state = "";
         f.zk_connected = false;
       },
       "discovery", "no ZooKeeper session and no transfer address known", "discovery"},
      {"fixed_address",
       [](http::HealthFacts& f) {
         // A fixed transfer.addr makes discovery pass even without a ZooKeeper connection.
         f.zk_connected = false;
         f.transfer_addr = "10.0.0.1:8433";
       },
       "", "transfer.addr is set: 10.0.0.1:8433", "discovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HealthFacts f = Healthy();
    c.change(f);
    auto checks = http::EvaluateHealth(f);
    ASSERT_EQ(checks.size(), 5u);
    for (const auto& k : checks) {
      EXPECT_EQ(k.ok, k.name != c.check) << k.name << ": " << k.reason;
    }
    EXPECT_EQ(Check(checks, c.checked).reason, c.reason);
    EXPECT_EQ(http::Healthy(checks), std::string(c.check).empty());
  }
}

// A 301 s failure against the default age makes the overall status "failing"; the prefix check
// pins the key order: status first, then checks starting with collection.
TEST(Health, Json) {
  http::HealthFacts f = Healthy();
  f.unacked_since = kNow - 301;
  JsonDoc parser;
  std::string text = http::HealthJson(http::EvaluateHealth(f));
  JsonView doc = parser.Parse(text);
  EXPECT_EQ(doc["status"].str().value_or(""), "failing") << text;
  EXPECT_EQ(doc["checks"]["transfer"]["status"].str().value_or(""), "failing");
  EXPECT_EQ(doc["checks"]["spool"]["status"].str().value_or(""), "ok");
  // With a connected session, the discovery reason names only the session state.
  EXPECT_EQ(doc["checks"]["discovery"]["reason"].str().value_or(""), "ZooKeeper session StateHasSession");
  EXPECT_EQ(text.rfind(R"({"status":"failing","checks":{"collection":{"status":"ok","reason":)", 0), 0u)
      << text;
}
