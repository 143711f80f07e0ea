// Memory, load averages, open files and TCP states: parsers as tables, collectors on fixture
// host trees, and the collector table's groups and intervals.
#include <gtest/gtest.h>

#include <map>

#include "common/file/file.h"
#include "funcs/funcs.h"
#include "funcs/gauges.h"
#include "funcs/loadavg.h"
#include "funcs/mem.h"
#include "funcs/open_file.h"
#include "funcs/process_match.h"
#include "funcs/process_state.h"
#include "funcs/socket.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "support/temp_dir.h"
#include "toolkits/sys/socket_stat.h"

namespace {

// Builds a HostPaths rooted at one scenario directory of the test data tree, so the collectors
// read that fixture's proc and etc files instead of the live host's.
HostPaths Fixture(const std::string& scenario) {
  return HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/" + scenario);
}

// Flattens collector output to (metric, value) pairs in the order they were emitted, checking
// along the way that every sample is an untagged gauge. Comparing the result with EXPECT_EQ
// therefore also pins the order in which each collector emits its metrics.
std::vector<std::pair<std::string, double>> Pairs(const std::vector<MetricValue>& ms) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : ms) {
    EXPECT_EQ(m.MetricType, "gauge");
    EXPECT_EQ(m.Tags, "");
    out.emplace_back(m.Metric, m.Value);
  }
  return out;
}

using P = std::vector<std::pair<std::string, double>>;

}  // namespace

// Each case maps /proc/meminfo text to the expected Mem. In "all keys" the seventh value, 10, is
// not in the text: it is SwapTotal 40 minus SwapFree 30, so the parser derives it. The second case
// shows that a line without a unit ("MemFree: 9") is ignored, as are unknown keys and blank lines.
// The third case shows that a single bad value, even a negative number, empties the whole result.
TEST(CollectMemory, ParseMemInfo) {
  struct Case {
    const char* name;
    const char* text;
    Mem want;
  } cases[] = {
      {"all keys",
       "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 50 kB\nBuffers: 5 kB\nCached: 20 kB\n"
       "SwapTotal: 40 kB\nSwapFree: 30 kB\n",
       {5, 20, 100, 10, 50, 40, 10, 30}},
      {"other keys and two-field lines ignored",
       "MemTotal: 100 kB\nHugePages_Total: 7\nMemFree: 9\nSwapCached: 3 kB\n\n",
       {0, 0, 100, 0, 0, 0, 0, 0}},
      {"value that does not parse", "MemTotal: x kB\nMemFree: -1 kB\n", {}},
      {"empty", "", {}},
  };
  // SCOPED_TRACE labels any failure inside the loop with the case name, so one table can hold many
  // inputs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMemInfo(c.text), c.want);
  }
}

// The ProMem* gauges are shared globals in the default registry, so each call below leaves values
// that the next expectations rely on; reordering the calls changes what Get() returns.
TEST(CollectMemory, Collector) {
  auto ms = MemMetrics(Fixture("collect_basic"), prom::DefaultRegistry());
  ASSERT_TRUE(ms.has_value());
  // available 6000000 of 8000000; swap 500000 used of 2000000.
  EXPECT_EQ(Pairs(*ms), (P{{"sys.host.memory.used", 2000000},
                           {"sys.host.memory.free", 6000000},
                           {"sys.host.memory.swap.used", 500000},
                           {"sys.host.memory.swap.free", 1500000},
                           {"sys.host.memory.free.percent", 75},
                           {"sys.host.memory.used.percent", 25},
                           {"sys.host.memory.swap.free.percent", 75},
                           {"sys.host.memory.swap.used.percent", 25}}));
  // The gauge holds the value from the last successful run; used is total 8000000 minus available
  // 6000000.
  EXPECT_DOUBLE_EQ(ProMemUsed.Get(), 2000000);
  EXPECT_DOUBLE_EQ(ProMemFreePercent.Get(), 75);
  // Registered on the first run.
  EXPECT_TRUE(prom::DefaultRegistry().IsRegistered(&ProMemUsed));
  EXPECT_TRUE(prom::DefaultRegistry().IsRegistered(&ProMemFreePercent));

  // Without MemAvailable (0) and without swap.
  ms = MemMetrics(Fixture("collect_old_kernel"), prom::DefaultRegistry());
  ASSERT_TRUE(ms.has_value());
  // The percentages fit a total of 4000: 1500/4000 = 37.5 and 2500/4000 = 62.5. With no swap, both
  // swap percentages come out as 0 rather than as a division by zero.
  EXPECT_EQ(Pairs(*ms), (P{{"sys.host.memory.used", 2500},
                           {"sys.host.memory.free", 1500},
                           {"sys.host.memory.swap.used", 0},
                           {"sys.host.memory.swap.free", 0},
                           {"sys.host.memory.free.percent", 37.5},
                           {"sys.host.memory.used.percent", 62.5},
                           {"sys.host.memory.swap.free.percent", 0},
                           {"sys.host.memory.swap.used.percent", 0}}));

  // Unreadable: no list, gauges unchanged.
  EXPECT_FALSE(MemMetrics(Fixture("collect_garbage"), prom::DefaultRegistry()).has_value());
  // The failed garbage run left the gauge where the old-kernel run put it, 2500.
  EXPECT_DOUBLE_EQ(ProMemUsed.Get(), 2500);

  // More available than total (LXCFS, some virtual machines), more swap free than swap:
  // clamped, nothing negative or wrapped.
  ms = MemMetrics(Fixture("mem_available_above_total"), prom::DefaultRegistry());
  ASSERT_TRUE(ms.has_value());
  // Free equals the total, 1000000, so used is 0 and free.percent is 100; swap is capped the same
  // way at 100000 free and 0 used.
  EXPECT_EQ(Pairs(*ms), (P{{"sys.host.memory.used", 0},
                           {"sys.host.memory.free", 1000000},
                           {"sys.host.memory.swap.used", 0},
                           {"sys.host.memory.swap.free", 100000},
                           {"sys.host.memory.free.percent", 100},
                           {"sys.host.memory.used.percent", 0},
                           {"sys.host.memory.swap.free.percent", 100},
                           {"sys.host.memory.swap.used.percent", 0}}));
  // The gauge follows the clamped run, so it reads 0 and not a negative or wrapped value.
  EXPECT_DOUBLE_EQ(ProMemUsed.Get(), 0);
}

// ParseLoadAvg needs three leading numbers. It ignores any further fields, such as the
// running/total count and the pid, but fails on fewer than three fields or on a non-number among
// the first three.
TEST(CollectLoad, ParseAndCollect) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    Loadavg want;
  } cases[] = {
      {"kernel line", "0.52 0.58 0.59 2/345 12345", true, {0.52, 0.58, 0.59}},
      {"three fields", "1 2 3", true, {1, 2, 3}},
      {"too few fields", "1 2", false, {}},
      {"not a number", "0.52 abc 0.59 1/1 1", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ParseLoadAvg(c.text);
    // ASSERT ends the case as soon as ok disagrees, so *l is only read after a successful parse.
    ASSERT_EQ(l.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*l, c.want);
    }
  }

  // The collect_old_kernel loadavg file yields 1, 2 and 3, emitted in 1, 5, 15 minute order.
  auto ms = LoadAvgMetrics(Fixture("collect_old_kernel"));
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(Pairs(*ms), (P{{"sys.host.loadavg1min", 1},
                           {"sys.host.loadavg5min", 2},
                           {"sys.host.loadavg15min", 3}}));
  EXPECT_DOUBLE_EQ(ProLoadAvg15Min.Get(), 3);
  // An unparsable file and a missing file both give nullopt, not an empty list.
  EXPECT_FALSE(LoadAvgMetrics(Fixture("collect_garbage")).has_value());
  EXPECT_FALSE(LoadAvgMetrics(Fixture("collect_no_limits")).has_value());  // no loadavg file
}

// The second argument picks the source. Mode 1 returns the fields of the nofile line in
// limits.conf, mode 0 returns the three fields of file-nr, and any other mode fails with "bad
// mode".
TEST(CollectOpenFiles, LimitsFileModes) {
  auto basic = getSysOpenFileStat(Fixture("collect_basic").etc + "/security/limits.conf", 1);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(*basic, (std::vector<std::string>{"*", "hard", "nofile", "65535"}));

  auto commented =
      getSysOpenFileStat(Fixture("collect_old_kernel").etc + "/security/limits.conf", 1);
  ASSERT_FALSE(commented.ok());
  // IsLimitUnable separates "all limits commented out" from a missing file; the collector cases
  // below depend on that difference.
  EXPECT_TRUE(IsLimitUnable(commented.error()));
  EXPECT_EQ(commented.error().text, "/etc/security/limits.conf is commented, limit unable");

  auto missing = getSysOpenFileStat(Fixture("collect_no_limits").etc + "/security/limits.conf", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(IsLimitUnable(missing.error()));

  // The third field, 9223372036854775807 (INT64_MAX), comes back as text, without numeric
  // conversion.
  auto nr = getSysOpenFileStat(Fixture("collect_basic").proc + "/sys/fs/file-nr", 0);
  ASSERT_TRUE(nr.ok());
  EXPECT_EQ(*nr, (std::vector<std::string>{"3000", "0", "9223372036854775807"}));
  auto bad = getSysOpenFileStat(Fixture("collect_basic").proc + "/sys/fs/file-nr", 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "bad mode");
}

// Each scenario lists the full expected output in order. With a maximum of 0, the percent metric
// is left out, so only two pairs remain. The last three scenarios fail the whole collection.
TEST(CollectOpenFiles, Collector) {
  struct Case {
    const char* scenario;
    bool ok;
    P want;
  } cases[] = {
      // 3000 / 65535 = 0.0457..., 0.0 after rounding to one decimal.
      {"collect_basic", true,
       {{"sys.host.open.file.used", 3000},
        {"sys.host.open.file.used.percent", 0},
        {"sys.host.open.file.max", 65535}}},
      // Only commented limits: file-max is the maximum.
      {"collect_old_kernel", true,
       {{"sys.host.open.file.used", 1500},
        {"sys.host.open.file.used.percent", 0},
        {"sys.host.open.file.max", 400000}}},
      // A maximum of 0: no ratio (it would be infinite).
      {"open_files_max_zero", true,
       {{"sys.host.open.file.used", 3000}, {"sys.host.open.file.max", 0}}},
      {"collect_no_limits", false, {}},
      {"collect_unlimited", false, {}},
      {"collect_garbage", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto ms = OpenFileNum(Fixture(c.scenario));
    ASSERT_EQ(ms.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(Pairs(*ms), c.want);
    }
  }
  // The gauges keep the unrounded ratio; the failing runs above left them alone.
  OpenFileNum(Fixture("collect_basic"));
  EXPECT_DOUBLE_EQ(ProOpenFileNumMax.Get(), 65535);
  // The gauge keeps 3000/65535 ≈ 0.0458, while the emitted sample above was rounded to 0.
  EXPECT_DOUBLE_EQ(ProOpenFileUsedPercent.Get(), 3000.0 / 65535);
  EXPECT_DOUBLE_EQ(ProOpenFileNumUsed.Get(), 3000);
}

// The parser always returns ESTAB, TIME-WAIT and CLOSE-WAIT, filling 0 when a state is absent, has
// no count, or has a count that does not parse. Other states such as LISTEN and SYN-SENT are
// dropped.
TEST(CollectSockets, ParseAndCollect) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, double> want;
  } cases[] = {
      {"three states and others", "LISTEN 5\nESTAB 12\nTIME-WAIT 3\nCLOSE-WAIT 1\nSYN-SENT 2\n",
       {{"ESTAB", 12}, {"TIME-WAIT", 3}, {"CLOSE-WAIT", 1}}},
      {"no close-wait", "ESTAB 4\n", {{"ESTAB", 4}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
      {"count not a number", "ESTAB x\nTIME-WAIT\n",
       {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSocketStatSummary(c.text), c.want);
  }

  // The argument is a command run through a shell, so printf supplies a fixed summary. CLOSE-WAIT
  // is absent from it and is reported as 0.
  auto ms = SocketStatSummaryMetrics("printf 'ESTAB 7\\nTIME-WAIT 2\\n'");
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(Pairs(*ms), (P{{"sys.host.tcp.establish.count", 7},
                           {"sys.host.tcp.timewait.count", 2},
                           {"sys.host.tcp.closewait.count", 0}}));
  // ProTcpConnCount is labelled by state. A non-null Find shows that the CLOSE-WAIT child exists
  // even though its count is 0.
  ASSERT_NE(ProTcpConnCount.Find({"CLOSE-WAIT"}), nullptr);
  EXPECT_DOUBLE_EQ(ProTcpConnCount.Find({"CLOSE-WAIT"})->Get(), 0);
  EXPECT_DOUBLE_EQ(ProTcpConnCount.Find({"ESTAB"})->Get(), 7);

  // A nonzero exit status from the command fails the collection.
  EXPECT_FALSE(SocketStatSummaryMetrics("exit 3").has_value());
  // The real command runs here (ss is part of iproute2).
  EXPECT_TRUE(SocketStatSummaryMetrics().has_value());
}

TEST(CollectSockets, TimeoutKeepsOutputBeforeTheKill) {
  // With a 300 ms timeout, the command is killed during sleep 30, yet the line it already printed
  // is parsed and the call still reports success.
  auto s = SocketStatSummary("echo 'ESTAB 9'; sleep 30", std::chrono::milliseconds(300));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_DOUBLE_EQ((*s)["ESTAB"], 9);
}

// MakeMappers returns 15 groups in a fixed order, and want[i] and names[i] describe group i. In
// "configured", group 2 takes diskio 35, group 5 mem 25, group 6 cpu 15, group 7 net 20 and group
// 9 agent 40. The remaining 30s cannot be told apart, because load and transfer are both 30.
TEST(CollectTable, GroupsAndIntervals) {
  struct Case {
    const char* name;
    int64_t cpu, net, mem, load, diskio, agent, transfer;
    std::vector<int64_t> want;
  } cases[] = {
      {"configured", 15, 20, 25, 30, 35, 40, 30,
       {30, 35, 30, 30, 25, 15, 20, 30, 40, 30, 30, 30, 30, 30, 30}},
      {"zero and negative count as 60", 0, -1, 0, 0, 0, 0, 0,
       {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  const std::vector<std::vector<std::string>> names = {
      {"funcs.PortMetrics", "funcs.ProcessMetricsSafe", "funcs.ProcessStatus"},
      {"funcs.IOStatsMetrics"},
      {"funcs.Top", "funcs.SocketStatSummaryMetrics"},
      {"funcs.LoadAvgMetrics"},
      {"funcs.MemMetrics"},
      {"funcs.CpuMetrics"},
      {"funcs.NetMetrics"},
      {"funcs.DfMetrics"},
      {"funcs.AgentMetrics"},
      {"funcs.ProcessPercent"},
      {"funcs.AgentAddrResolution"},
      {"funcs.AgentRetry"},
      {"funcs.FilledDataMetrics"},
      {"funcs.KernelLog"},
      {"funcs.OpenFileNum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig cfg;
    cfg.interval.cpu = c.cpu;
    cfg.interval.net = c.net;
    cfg.interval.mem = c.mem;
    cfg.interval.load = c.load;
    cfg.interval.diskio = c.diskio;
    cfg.interval.agent = c.agent;
    cfg.transfer.interval = c.transfer;
    auto m = MakeMappers(cfg);
    ASSERT_EQ(m.size(), 15u);
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].Interval, c.want[i]) << "group " << i + 1;
      std::vector<std::string> got;
      for (const auto& f : m[i].Fs) got.push_back(GetFunctionName(f));
      EXPECT_EQ(got, names[i]) << "group " << i + 1;
    }
    // A non-positive transfer interval is written back into the config as 60, e.g. 0 becomes 60,
    // while cpu keeps the 0 that was configured.
    EXPECT_EQ(cfg.transfer.interval.load(), c.transfer > 0 ? c.transfer : 60);
    // The six interval settings are not rewritten.
    EXPECT_EQ(cfg.interval.cpu.load(), c.cpu);
  }
}

// ReadLine and ReadLineNew must give identical results. Lines split on line feeds, a trailing
// carriage return is dropped, inner empty lines are kept, a final line feed adds no empty line,
// and a 10000-character line comes back whole.
TEST(CollectFileReaders, LinesOfAnyLength) {
  TempDir dir;
  const std::string long_line(10000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"no final line feed", "a\nb", {"a", "b"}},
      {"carriage returns", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
      {"longer than any buffer", long_line + "\nz", {long_line, "z"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path; WriteFileAtomic replaces the previous case's content.
    std::string path = dir / "f";
    ASSERT_TRUE(WriteFileAtomic(path, c.text).ok());
    auto lines = ReadLine(path);
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(*lines, c.want);
    auto same = ReadLineNew(path);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, c.want);
  }
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir / "missing"));
  // A missing file fails with kNotFound rather than yielding an empty string.
  EXPECT_EQ(ToString(dir / "missing").error().code, Errc::kNotFound);
}

TEST(CollectSharedObjects, ProcessMaps) {
  // ProcessType maps 1 to "cmd" and 2 to "arg". The status map holds exactly the four states R, D,
  // S and Z, each named after its lower-case letter.
  EXPECT_EQ(ProcessType(), (std::map<int, std::string>{{1, "cmd"}, {2, "arg"}}));
  const auto& m = ProcessStatusMetricMap();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("R").Name, "sys.host.process.count.status.r");
  EXPECT_EQ(m.at("D").Name, "sys.host.process.count.status.d");
  EXPECT_EQ(m.at("S").Name, "sys.host.process.count.status.s");
  EXPECT_EQ(m.at("Z").Name, "sys.host.process.count.status.z");
  EXPECT_FALSE(m.at("Z").NameCHN.empty());
}
