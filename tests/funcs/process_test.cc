// The collectors of watched processes and ports, host process counts and top processes over
// fixture trees: the static scenario tests/testdata/host/process_basic and /proc trees written
// by the tests where processes come and go between passes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "common/file/file.h"
#include "funcs/fake_proc.h"
#include "funcs/gauges.h"
#include "funcs/port.h"
#include "funcs/process.h"
#include "funcs/process_count.h"
#include "funcs/process_match.h"
#include "funcs/process_state.h"
#include "funcs/process_watch.h"
#include "funcs/top.h"
#include "log/log.h"
#include "toolkits/sys/proc_pid.h"
#include "toolkits/sys/top.h"

namespace {

using namespace std::chrono_literals;

const HostPaths kHost = HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/process_basic");

struct S {
  std::string metric, tags;
  double value;
  bool operator==(const S&) const = default;
};
std::ostream& operator<<(std::ostream& o, const S& s) {
  return o << s.metric << "{" << s.tags << "}=" << s.value;
}

std::vector<S> Simple(const CollectorResult& r) {
  std::vector<S> out;
  if (r) {
    for (const auto& m : *r) {
      EXPECT_EQ(m.MetricType, "gauge");
      out.push_back({m.Metric, m.Tags, m.Value});
    }
  }
  return out;
}

double GaugeOr(const prom::GaugeVec& g, const std::vector<std::string>& labels, double none = -99) {
  const prom::Gauge* c = g.Find(labels);
  return c ? c->Get() : none;
}

// The pids each watch matches among the processes of host.
struct MatchCase {
  std::string name;
  int32_t type;
  std::vector<int32_t> want;
};
void ExpectMatches(const HostPaths& host, const std::vector<MatchCase>& cases) {
  auto all = ListProcessCmdlines(host);
  ASSERT_TRUE(all.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.type));
    auto got = getInfoByProcName(MonitorProcess{c.name, c.type}, *all);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace

TEST(ProcessMatch, ByCommandAndByArgument) {
  ExpectMatches(kHost, {
      {"nginx", 1, {100}},            // /usr/local/bin/nginx-proxy is not nginx
      {"nginx-proxy", 1, {101}},
      {"init", 1, {1}},
      {"app.jar", 2, {200}},          // "app.jar" alone has no arguments
      {"daemon off", 2, {100}},       // arguments joined with blanks
      {"worker:", 1, {300}},          // one element with blanks: split into worker:, main, process
      {"main process", 2, {300}},
      {"java", 2, {}},                // the command is not an argument
      {"nginx", 3, {}},               // unknown type matches nothing
      {"nginx", 0, {}},
  });
  // A read error other than "gone" ends the matching.
  std::vector<ProcessCmdline> broken{{7, Error(Errc::kIo, "read: permission denied")},
                                     {8, std::vector<std::string>{"nginx"}}};
  EXPECT_FALSE(getInfoByProcName(MonitorProcess{"nginx", 1}, broken).ok());
  broken[0].Cmdline = Error(Errc::kNotFound, "open: no such file or directory");
  EXPECT_EQ(*getInfoByProcName(MonitorProcess{"nginx", 1}, broken), std::vector<int32_t>{8});
}

// Rewritten titles: padded with NULs (nginx), one trailing NUL, empty arguments in the middle,
// and an empty command line.
TEST(ProcessMatch, RewrittenTitles) {
  const HostPaths host =
      HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/process_titles");
  using V = std::vector<std::string>;
  EXPECT_EQ(*ReadCmdline(host, 10), V{"nginx: worker process"});
  EXPECT_EQ(*ReadCmdline(host, 11), V{"redis-server *:6379"});
  EXPECT_EQ(*ReadCmdline(host, 12), (V{"/usr/bin/tool", "", "--flag"}));
  EXPECT_EQ(*ReadCmdline(host, 13), V{});
  ExpectMatches(host, {
      {"nginx:", 1, {10}},             // split on blanks once the padding is gone
      {"worker process", 2, {10}},
      {"redis-server", 1, {11}},
      {"*:6379", 2, {11}},
      {"tool", 1, {12}},
      {" --flag", 2, {12}},            // the empty argument joins as a blank
      {"", 1, {}},                     // the empty command line matches nothing
  });
}

TEST(ProcessMetricsSafe, FirstPassTagsValuesAndGauges) {
  ProcessCpuTable cpu;
  cpu.addProcessStat(ProcessCpuTable::kCommonSource, 100, 12.5);
  int64_t now = 1700001000;
  ProcessWatcher w(kHost, cpu, [&] { return now; });
  const MonitorProcessList watch{{"nginx", 1}, {"ghost", 1}, {"sshd", 3}};
  auto r = w.Collect(watch);
  ASSERT_TRUE(r.has_value());
  const std::string per = "process=nginx,pid=100,type=cmd";
  const double rss = 2560.0 * static_cast<double>(PageSize());
  // Started 5000 ticks after boot.
  const double etime = static_cast<double>(now - (1700000000 + 5000 / ClockTicks()));
  std::vector<S> want{
      {"sys.host.process.alive", "process=nginx,type=cmd", 1},
      {"sys.host.process.open.file", per, 3},
      {"sys.host.process.etime", per, etime},
      {"sys.host.process.cpu.usage", per, 12.5},
      {"sys.host.process.memory.usage", per,
       std::round(100 * rss / (8000000.0 * 1024) * 10) / 10},
      {"sys.host.process.rss", per, rss},
      {"sys.host.process.alive", per, 1},
      {"sys.host.process.alive", "process=ghost,type=cmd", 0},
      {"sys.host.process.alive", "process=sshd,type=", 0},  // type 3: empty type name
  };
  EXPECT_EQ(Simple(r), want);
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"nginx", "100"}), 1);
  EXPECT_EQ(GaugeOr(ProProcessOpenFile, {"nginx", "100"}), 3);
  EXPECT_EQ(GaugeOr(ProProcessRss, {"nginx", "100"}), rss);
  EXPECT_EQ(GaugeOr(ProProcessCpu, {"nginx", "100"}), 12.5);
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"ghost", ""}), 0);
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"sshd", ""}), 0);

  // Without a CPU figure the CPU sample is left out and the rest still comes.
  ProcessCpuTable empty;
  ProcessWatcher w2(kHost, empty, [&] { return now; });
  auto r2 = Simple(w2.Collect({{"nginx", 1}}));
  ASSERT_EQ(r2.size(), 6u);
  for (const auto& s : r2) EXPECT_NE(s.metric, "sys.host.process.cpu.usage");

  // A watch that is dropped takes its series with it.
  now += 60;
  (void)w.Collect({{"nginx", 1}});
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"ghost", ""}), -99);
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"nginx", "100"}), 1);
  (void)w.Collect({});
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"nginx", "100"}), -99);
  EXPECT_EQ(GaugeOr(ProProcessRss, {"nginx", "100"}), -99);
}

TEST(ProcessMetricsSafe, ChurningNameSleepsWithPidMinusOneAndRecovers) {
  TempDir logs;
  ASSERT_TRUE(TryInitLogger(logs.path(), "agent", ".log", 50, "INFO").ok());
  FakeProc fp;
  const HostPaths host = HostPaths::FromRoot(fp.root());
  ProcessCpuTable cpu;
  int64_t now = 1700010000;
  ProcessWatcher w(host, cpu, [&] { return now; });
  const MonitorProcessList watch{{"web", 1}};
  int pid = 100;
  auto start = [&](int p) {
    fp.Add({.pid = p, .comm = "web", .argv = {"/usr/bin/web", "--serve"}});
  };
  // Tags of one pass: the leading alive sample's, then those of the per-process samples.
  auto pass = [&] {
    now += 60;
    auto r = Simple(w.Collect(watch));
    std::pair<std::string, std::set<std::string>> tags;
    if (r.empty()) return tags;
    tags.first = r[0].tags;
    for (size_t i = 1; i < r.size(); ++i) tags.second.insert(r[i].tags);
    return tags;
  };
  using Tags = std::pair<std::string, std::set<std::string>>;

  start(pid);
  EXPECT_EQ(pass(), Tags("process=web,type=cmd", {"process=web,pid=100,type=cmd"}));
  // Six restarts under new ids while active.
  for (int i = 0; i < 6; ++i) {
    fp.Remove(pid);
    start(++pid);
    auto t = pass();
    EXPECT_EQ(t.second, std::set<std::string>{"process=web,pid=" + std::to_string(pid) + ",type=cmd"});
  }
  // Next pass: asleep, every sample with pid -1 (a new id again keeps it asleep).
  fp.Remove(pid);
  start(++pid);
  EXPECT_EQ(pass(), Tags("pid=-1,process=web,type=cmd", {"process=web,pid=-1,type=cmd"}));
  // All ids seen before: recovery, but still pid -1 within 180 s of the last sleeping pass.
  EXPECT_EQ(pass(), Tags("pid=-1,process=web,type=cmd", {"process=web,pid=-1,type=cmd"}));
  EXPECT_EQ(pass(), Tags("process=web,pid=-1,type=cmd", {"process=web,pid=-1,type=cmd"}));
  now += 120;
  EXPECT_EQ(pass(), Tags("process=web,pid=-1,type=cmd",
                         {"process=web,pid=" + std::to_string(pid) + ",type=cmd"}));
  // A process leaving during a pass is no failure: the name reads not alive.
  fp.Remove(pid);
  EXPECT_EQ(pass().first, "process=web,pid=" + std::to_string(pid) + ",type=cmd");

  ASSERT_TRUE(FlushLogs(5s));
  auto log = ToString(LoggerCurrentFile());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("[funcs][getProcRecordByName] thread num more than threshold: 5, process tag "
                      "be set as -1, name: web"),
            std::string::npos);
  EXPECT_NE(log->find("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: web, "
                      "stable proc num 1, sleep "),
            std::string::npos);
}

TEST(PortMetrics, CountsListenersAndBoundUdp) {
  struct Case {
    uint32_t port;
    double alive, gauge;
  };
  const Case cases[] = {
      {22, 1, 2},    // IPv4 and IPv6 listeners
      {8080, 0, 0},  // only an established and a TIME-WAIT connection
      {53, 1, 2},    // UDP on both families
      {9000, 1, 1},
      {1, 0, 0},
  };
  PortList ports;
  for (const auto& c : cases) ports.push_back(c.port);
  auto r = Simple(PortMetrics(kHost, ports));
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(cases[i].port);
    EXPECT_EQ(r[i], (S{"sys.host.port.alive", "port=" + std::to_string(cases[i].port), cases[i].alive}));
    EXPECT_EQ(GaugeOr(ProPortAlive, {std::to_string(cases[i].port)}), cases[i].gauge);
  }
  // An empty list: an empty result, and the dropped ports leave the gauge.
  auto none = PortMetrics(kHost, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ProPortAlive.size(), 0u);
}

TEST(ProcessStatus, CountsStatesWithoutKernelThreads) {
  auto r = Simple(ProcessStatus(kHost));
  const std::vector<std::string> none;
  // pid 3 (parent 2) is skipped, 666 is gone; map order D, R, S, Z.
  EXPECT_EQ(r, (std::vector<S>{{"sys.host.process.count.status.d", "", 1},
                               {"sys.host.process.count.status.r", "", 1},
                               {"sys.host.process.count.status.s", "", 6},
                               {"sys.host.process.count.status.z", "", 1}}));
  EXPECT_FALSE(ProcessStatus(HostPaths::FromRoot("/nonexistent-root")).has_value());
}

TEST(ProcessPercent, CountsTasksAndSkipsLeavers) {
  // 13 tasks; the process 666 left between the listings and is skipped.
  EXPECT_EQ(Simple(ProcessPercent(kHost)),
            (std::vector<S>{{"sys.host.process.count.percent", "", 0.0},
                            {"sys.host.process.count", "", 13}}));
  FakeProc fp;
  fp.Add({.pid = 1000, .threads = 1638});
  // 1638 * 100 / 32768 = 4.998...
  EXPECT_EQ(Simple(ProcessPercent(HostPaths::FromRoot(fp.root()))),
            (std::vector<S>{{"sys.host.process.count.percent", "", 5.0},
                            {"sys.host.process.count", "", 1638}}));
  fp.Write("proc/sys/kernel/pid_max", "");
  EXPECT_FALSE(ProcessPercent(HostPaths::FromRoot(fp.root())).has_value());
}

TEST(ProcessCpuTable, EachRefreshReplacesItsOwnPids) {
  ProcessCpuTable t;
  t.Replace(ProcessCpuTable::kAgentSource, {{1, 5}, {2, 6}});
  t.Replace(ProcessCpuTable::kCommonSource, {{2, 7}, {3, 8}});
  EXPECT_EQ(*t.getProcessStat(2), 7);
  t.Replace(ProcessCpuTable::kCommonSource, {{4, 9}});
  EXPECT_FALSE(t.getProcessStat(3).ok());  // not seen by the last refresh of its source
  EXPECT_TRUE(t.getProcessStat(2).ok());   // still the agent source's
  t.Replace(ProcessCpuTable::kAgentSource, {});
  EXPECT_EQ(t.getProcessStat(2).error().text, "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_EQ(t.size(), 1u);
}

TEST(ProcessCpuTable, SharedWindowSampling) {
  FakeProc fp;
  const HostPaths host = HostPaths::FromRoot(fp.root());
  fp.Add({.pid = 10, .ticks = 0});
  fp.Add({.pid = 11, .ticks = 40});
  // During the window pid 10 uses half a second of CPU; pid 11 none; pid 12 never existed.
  std::thread busy([&] {
    std::this_thread::sleep_for(100ms);
    fp.Add({.pid = 10, .ticks = static_cast<unsigned long>(ClockTicks() / 2)});
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = SampleCpuPercent(host, {10, 11, 12}, 500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  busy.join();
  EXPECT_LT(took, 1500ms);  // one window for all pids
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[10], 100, 25);
  EXPECT_EQ(got[11], 0);
  EXPECT_EQ(got[12], 0);
}

TEST(Top, FiveBusiestFromTheKernelsNames) {
  TopOptions opts;
  opts.window = 0ms;
  opts.exclude_pid = 1;  // the sampler leaves itself out
  auto top = Top(kHost, opts);
  ASSERT_TRUE(top.ok());
  std::vector<uint32_t> pids;
  for (const auto& u : *top) pids.push_back(u.Pid);
  // All idle: equal shares by ascending pid; the vanished 666 never shows.
  EXPECT_EQ(pids, (std::vector<uint32_t>{2, 3, 100, 101, 200}));
  EXPECT_EQ((*top)[1].Process, "kworker/0:1-events");  // top would print kworker/0:1+
  EXPECT_EQ((*top)[2].User, "www-data");
  EXPECT_EQ((*top)[2].File, 5);  // 3 descriptors + "." and ".."
  EXPECT_EQ((*top)[4].Mem, 100.0 * 20000 * static_cast<double>(PageSize()) / (8000000.0 * 1024));

  // The collector: three samples per process, names that cannot forge tag keys.
  auto r = Simple(::Top(kHost, 0ms));
  ASSERT_EQ(r.size(), 15u);
  EXPECT_EQ(r[12], (S{"sys.host.topprocess.cpu.usage", "pid=101,process=x_user_evil,user=evil_user_x", 0}));
  EXPECT_EQ(r[13].metric, "sys.host.topprocess.memory.usage");
  EXPECT_EQ(r[14], (S{"sys.host.topprocess.open.file", "pid=101,process=x_user_evil,user=evil_user_x", 3}));
  EXPECT_EQ(r[2], (S{"sys.host.topprocess.open.file", "pid=1,process=systemd,user=root", 4}));
  EXPECT_EQ(GaugeOr(ProTopProcessOpenFile, {"x,user=evil", "101"}), 3);

  // Fewer processes than places; the ones that left the list leave the gauges.
  FakeProc fp;
  fp.Add({.pid = 7, .comm = "a"});
  fp.Add({.pid = 8, .comm = "b", .ticks = 5});
  fp.Write("etc/passwd", "");
  auto small = Simple(::Top(HostPaths::FromRoot(fp.root()), 0ms));
  ASSERT_EQ(small.size(), 6u);
  EXPECT_EQ(small[0].tags, "pid=7,process=a,user=0");  // a uid without a name shows as the number
  EXPECT_EQ(GaugeOr(ProTopProcessOpenFile, {"x,user=evil", "101"}), -99);
  EXPECT_EQ(ProTopProcessCpu.size(), 2u);
  EXPECT_FALSE(::Top(HostPaths::FromRoot("/nonexistent-root"), 0ms).has_value());
}

TEST(ProcessMetricsSafe, AliveExpositionPassesPromtool) {
  if (::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(&ProProcessAlive).ok());
  ProProcessAlive.WithLabelValues({"nginx", "100"}).Set(1);
  ProProcessAlive.WithLabelValues({"ghost", ""}).Set(0);
  TempDir dir;
  const std::string file = dir / "metrics.txt";
  ASSERT_TRUE(WriteFileAtomic(file, reg.Gather()).ok());
  EXPECT_NE(reg.Gather().find("# HELP sys_host_process_alive "), std::string::npos);
  EXPECT_EQ(::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0)
      << reg.Gather();
}

TEST(ProcessMetricsSafe, ProcessLeavingDuringThePass) {
  // Matched by its command line, gone before its other files are read: those readings are
  // left out, the pass goes on.
  FakeProc fp;
  fp.Write("proc/77/cmdline", std::string("/usr/bin/web\0", 13));
  fp.Add({.pid = 78, .comm = "web", .argv = {"/usr/bin/web"}, .fds = 2});
  ProcessCpuTable cpu;
  cpu.addProcessStat(ProcessCpuTable::kCommonSource, 77, 1.5);
  ProcessWatcher w(HostPaths::FromRoot(fp.root()), cpu, [] { return int64_t{1700000100}; });
  auto r = Simple(w.Collect({{"web", 1}}));
  std::vector<std::string> for77;
  size_t for78 = 0;
  for (const auto& s : r) {
    if (s.tags == "process=web,pid=77,type=cmd") for77.push_back(s.metric);
    if (s.tags == "process=web,pid=78,type=cmd") ++for78;
  }
  EXPECT_EQ(r[0], (S{"sys.host.process.alive", "process=web,type=cmd", 1}));
  EXPECT_EQ(for77, (std::vector<std::string>{"sys.host.process.cpu.usage", "sys.host.process.alive"}));
  EXPECT_EQ(for78, 5u);  // everything but the CPU figure, which it has none of yet
}

// A watched name is any text the heartbeat service sends, matched against command lines any
// local user writes: in a tag it forges no key and breaks no line; the label keeps it whole.
TEST(ProcessMetricsSafe, WatchNamesCannotForgeTags) {
  FakeProc fp;
  fp.Add({.pid = 90, .comm = "java", .argv = {"java", "-Dsvc.name=orders,shard=2"}});
  ProcessCpuTable cpu;
  ProcessWatcher w(HostPaths::FromRoot(fp.root()), cpu, [] { return int64_t{1700000100}; });
  auto r = Simple(w.Collect({{"-Dsvc.name=orders,shard=2", 2}, {"a\nb\x7f", 1}}));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], (S{"sys.host.process.alive", "process=-Dsvc.name_orders_shard_2,type=arg", 1}));
  for (const auto& s : r) {
    SCOPED_TRACE(s.tags);
    EXPECT_EQ(s.tags.find("shard="), std::string::npos);
    EXPECT_EQ(s.tags.find_first_of("\n\x7f"), std::string::npos);
  }
  EXPECT_EQ(GaugeOr(ProProcessAlive, {"-Dsvc.name=orders,shard=2", "90"}), 1);
}

TEST(TagValue, SeparatorsAndControlCharactersBecomeUnderscores) {
  struct Case {
    std::string in, want;
  } cases[] = {{"nginx", "nginx"},
               {"a,b=c", "a_b_c"},
               {std::string("l\nf\r\t\x01\x7f", 7), "l_f____"},
               {"ünï", "ünï"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TagValue(c.in), c.want);
  }
}
