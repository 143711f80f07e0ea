// The statistics table: every section and key, the figures' formulas, the process figures on
// the real process and on a host where they cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "cron/collect.h"
#include "grpc/stats.h"
#include "http/stats.h"
#include "support/json_view.h"

namespace {

// Appends kStatsKeySuffix to a bare key. The tables and the JSON hold only suffixed names, so
// every expected key in this file passes through here.
std::string K(const std::string& key) { return key + kStatsKeySuffix; }

// Expected sections and the keys inside each, in byte order. The map keeps the sections sorted,
// and each vector is written sorted, so it compares directly with the parsed member order. Byte
// order puts uppercase first, which is why "LastUploadTime" comes before "cpuPercent".
const std::map<std::string, std::vector<std::string>> kLayout = {
    {"buildin",
     {"talvex.collect.build.current.latency", "talvex.collect.build.in.data",
      "talvex.collect.build.max.latency"}},
    {"data",
     {"talvex.collect.failed.data", "talvex.collect.plugin.data", "talvex.collect.success.data",
      "talvex.collect.total.data", "talvex.fill.point.unmarshall.failed.nums",
      "talvex.gray.retry.request", "talvex.kernel.log.capped.nums", "talvex.retry.request",
      "talvex.spool.dropped.nums", "talvex.spool.expired.nums", "talvex.spool.lost.nums"}},
    {"hbsconninfo",
     {"talvex.create.grpc.hbs.connections", "talvex.current.grpc.hbs.connections.num",
      "talvex.current.grpc.hbs.connections.time"}},
    {"plugin",
     {"talvex.collect.plugin.current.latency", "talvex.collect.plugin.failed.num",
      "talvex.collect.plugin.max.latency"}},
    {"proc",
     {"talvex.collect.LastUploadTime", "talvex.collect.cpuPercent", "talvex.collect.memUsage(m)",
      "talvex.collect.startTime", "talvex.collect.tasks"}},
    {"thirdpart",
     {"talvex.thirdpart.failed.req", "talvex.thirdpart.gray.failed.req",
      "talvex.thirdpart.gray.invalid.points", "talvex.thirdpart.gray.success.data",
      "talvex.thirdpart.gray.transfer.current.latency", "talvex.thirdpart.gray.transfer.max.latency",
      "talvex.thirdpart.invalid.points", "talvex.thirdpart.success.data",
      "talvex.thirdpart.transfer.current.latency", "talvex.thirdpart.transfer.max.latency"}},
    {"transfer",
     {"talvex.collect.transfer.current.latency", "talvex.collect.transfer.max.latency"}},
    {"transferconninfo",
     {"talvex.create.grpc.transfer.connections", "talvex.current.grpc.transfer.connections.num",
      "talvex.current.grpc.transfer.connections.time"}},
};

// Sets a counter for the length of a test.
class CounterOverride {
 public:
  // exchange installs v and returns the previous value in one step. The destructor writes that
  // value back, so an override set in one test or loop pass does not reach the next. The counter
  // is held by reference and must outlive this object.
  CounterOverride(std::atomic<int64_t>& c, int64_t v) : c_(c), old_(c.exchange(v)) {}
  ~CounterOverride() { c_.store(old_); }

 private:
  std::atomic<int64_t>& c_;
  int64_t old_;
};

// kLayout.at throws on a section it does not list, so an unexpected section also fails the test.
TEST(Stats, EverySectionAndKeyInByteOrder) {
  std::string json = StatsJson();
  JsonDoc p;
  JsonView root = p.Parse(json);
  ASSERT_TRUE(root.is_object()) << json;
  std::vector<std::string> sections;
  for (const auto& [section, obj] : root.members()) {
    sections.emplace_back(section);
    std::vector<std::string> keys;
    for (const auto& [key, v] : obj.members()) keys.emplace_back(key);
    std::vector<std::string> want;
    for (const auto& k : kLayout.at(std::string(section))) want.push_back(K(k));
    EXPECT_EQ(keys, want) << section;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  std::vector<std::string> want_sections;
  for (const auto& [s, k] : kLayout) want_sections.push_back(s);
  EXPECT_EQ(sections, want_sections);

  // No plugins and no pooled connections: empty objects, never null.
  for (const char* key : {"talvex.collect.plugin.current.latency",
                          "talvex.collect.plugin.max.latency", "talvex.collect.plugin.failed.num"}) {
    // Searches the raw text for "key":{} because the parsed view cannot tell an empty object from
    // other empty values.
    EXPECT_NE(json.find("\"" + K(key) + "\":{}"), std::string::npos) << key;
  }
  EXPECT_NE(json.find("\"" + K("talvex.current.grpc.hbs.connections.num") + "\":{}"),
            std::string::npos);
  EXPECT_NE(json.find("\"" + K("talvex.current.grpc.transfer.connections.time") + "\":{}"),
            std::string::npos);
  EXPECT_EQ(json.find("null"), std::string::npos);

  // The real process: memory and tasks are positive, the start time is an RFC 3339 text.
  auto proc = root["proc"];
  // The figures come from the running test process. Megabytes are truncated, so a small process
  // may read 0, which is why memory is only checked to be non-negative.
  EXPECT_GE(int64_t(proc[K("talvex.collect.tasks")]), 1);
  EXPECT_GE(int64_t(proc[K("talvex.collect.memUsage(m)")]), 0);
  double cpu = double(proc[K("talvex.collect.cpuPercent")]);
  EXPECT_GE(cpu, 0);
  // The percentage is rounded to two decimals, so cpu*100 must be a whole number within float
  // error; for example 1.25 gives 125.
  EXPECT_NEAR(cpu * 100, std::round(cpu * 100), 1e-6);  // two decimals
  std::string_view start(proc[K("talvex.collect.startTime")]);
  // RFC 3339 puts 'T' right after the ten-character date. Twenty characters is the shortest form:
  // date, 'T', hh:mm:ss and a 'Z' zone.
  EXPECT_EQ(start.size() >= 20 && start[10] == 'T', true) << start;
}

// total is built plus plugin, and failed is the absolute difference between total and success.
// Traced through the cases: 100+20=120 and 120-90=30; then 10+0=10 and |10-25|=15.
TEST(Stats, DataFormulas) {
  CollectCounters& c = BuiltInCounters();
  struct Case {
    const char* name;
    int64_t built, plugin, success;
    const char* total;
    const char* failed;
  } cases[] = {
      {"right after start", 0, 0, 0, "0", "0"},
      {"some failed", 100, 20, 90, "120", "30"},
      // More acknowledged than produced (spool replay): the absolute difference.
      {"absolute value", 10, 0, 25, "10", "15"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Both overrides live only for one loop pass, so each case starts from its own values.
    CounterOverride built(c.BuiltInProcesNum, t.built);
    CounterOverride success(TransferSuccessNum, t.success);
    // The current-latency map is supplied with b.sh first, yet the expected JSON lists a.sh first,
    // so plugin maps are written sorted by key. A null max_latency source still yields "{}".
    SetPluginStatsSource({.current_latency = [] { return std::map<std::string, int64_t>{{"b.sh", 12}, {"a.sh", 3}}; },
                          .max_latency = nullptr,
                          .failed = [] { return std::map<std::string, int64_t>{{"a.sh", 1}}; },
                          .processed = [n = t.plugin] { return n; }});
    StatsTable table = setStatsuntime(HostPaths::FromRoot(""));
    // Cleared straight after the table is built, so later iterations and tests see no plugins. The
    // table already holds its text, so clearing does not change what is checked below.
    SetPluginStatsSource({});
    auto& data = table.at("data");
    EXPECT_EQ(data.at(K("talvex.collect.total.data")), t.total);
    EXPECT_EQ(data.at(K("talvex.collect.failed.data")), t.failed);
    EXPECT_EQ(data.at(K("talvex.collect.success.data")), std::to_string(t.success));
    EXPECT_EQ(data.at(K("talvex.collect.plugin.data")), std::to_string(t.plugin));
    auto& plugin = table.at("plugin");
    EXPECT_EQ(plugin.at(K("talvex.collect.plugin.current.latency")), R"({"a.sh":3,"b.sh":12})");
    EXPECT_EQ(plugin.at(K("talvex.collect.plugin.max.latency")), "{}");
    EXPECT_EQ(plugin.at(K("talvex.collect.plugin.failed.num")), R"({"a.sh":1})");
  }
  // These overrides last to the end of the test, and the counters appear in the table as plain
  // decimal text.
  CounterOverride failed(ThirdPartFailedNum, 4);
  CounterOverride gray(ThirdPartGrayFailedNum, 2);
  CounterOverride last(c.LastUploadTime, 1700000000);
  StatsTable table = setStatsuntime(HostPaths::FromRoot(""));
  EXPECT_EQ(table.at("thirdpart").at(K("talvex.thirdpart.failed.req")), "4");
  EXPECT_EQ(table.at("thirdpart").at(K("talvex.thirdpart.gray.failed.req")), "2");
  EXPECT_EQ(table.at("proc").at(K("talvex.collect.LastUploadTime")), "1700000000");
}

TEST(Stats, ProcessFigures) {
  // A fixture process: 400 ticks of CPU, started 3600 s after a boot at 1700000000.
  HostPaths fixture = HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/self_process");
  // Expected memory is 2560 pages times the page size, shifted right by 20 bits into megabytes.
  // With 4096-byte pages that is 10485760 >> 20 = 10.
  EXPECT_EQ(*GetMemUsage(fixture), static_cast<uint32_t>((2560ull * sysconf(_SC_PAGESIZE)) >> 20));
  // Start time is the fixture's boot time plus 3600 s: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(*GetCreateTime(fixture), 1700003600);
  double elapsed = static_cast<double>(std::time(nullptr) - 1700003600);
  // The expected figure is 400 divided by the seconds elapsed since that start. The 0.01 tolerance
  // covers the clock moving between the call and std::time.
  EXPECT_NEAR(*GetCPUPercent(fixture), 400.0 / elapsed, 0.01);

  // Unreadable figures leave their keys out; tasks falls back to 1.
  StatsTable t = setStatsuntime(HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/no_such_root"));
  auto& proc = t.at("proc");
  // Only two keys survive an unreadable root. Tasks falls back to "1", and LastUploadTime comes
  // from a counter rather than from host files.
  EXPECT_EQ(proc.size(), 2u);
  EXPECT_EQ(proc.at(K("talvex.collect.tasks")), "1");
  EXPECT_TRUE(proc.count(K("talvex.collect.LastUploadTime")));
}

// POSIX TZ strings invert the sign, so "CST-8" renders as +08:00 and "EST5" as -05:00. A zero
// offset renders as 'Z', and "IST-5:30" shows that half-hour offsets keep their minutes.
TEST(Stats, Rfc3339LocalTime) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"EST5", "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", "2023-11-15T03:43:20+05:30"},
  };
  // The text is copied because setenv may replace the storage that getenv's pointer refers to.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Without tzset, local-time conversion may keep using the zone it read earlier.
    tzset();
    EXPECT_EQ(FormatRfc3339Local(1700000000), c.want);
  }
  // Restores the caller's TZ, or removes it if there was none. The tzset after this lets later
  // tests see the restored zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
