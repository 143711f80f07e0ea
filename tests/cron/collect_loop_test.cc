// The collection loop and the history tasks, with injected collectors, sink and refresh steps;
// one "second" of the loop is a few milliseconds here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cron/collect.h"
#include "cron/history.h"
#include "log/log.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file into a string, so log and stderr text can be searched after the writer has
// flushed.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Resumes the search one character past each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Each test installs one of these with SetConfig and ends by installing MakeConfig("", false), so
// no address or transfer switch carries over into the next test.
ConfigPtr MakeConfig(const std::string& ip, bool enabled, const std::string& logdir = "") {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->ip.Set(ip);
  cfg->transfer.enabled = enabled;
  cfg->log.logdir = logdir;
  return cfg;
}

// Collects what the loop hands to the queue.
struct Sink {
  // Guards got, because the sink is called from the collect tasks' threads while the test reads
  // through Get.
  std::mutex mu;
  std::vector<MetricValue> got;
  SampleSink Fn() {
    // The lambda captures this, so the Sink must outlive every loop holding it; the tests declare
    // it before the TaskGroup, so the tasks are destroyed first.
    return [this](std::vector<MetricValue> pass) {
      std::lock_guard lock(mu);
      for (auto& m : pass) got.push_back(std::move(m));
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while tasks may still append.
  std::vector<MetricValue> Get() {
    std::lock_guard lock(mu);
    return got;
  }
};

// The agent log in a temporary directory.
class LogCapture {
 public:
  // Opens the logger at DEBUG in a temporary directory, so the per-sample debug lines reach the
  // file.
  LogCapture() { EXPECT_TRUE(TryInitLogger(dir_.path(), "agent", ".log", 50, "DEBUG").ok()); }
  std::string Text() {
    // Flushes first, so buffered lines are on disk before the file is read.
    FlushLogs(10s);
    return Slurp(LoggerCurrentFile());
  }

 private:
  TempDir dir_;
};

// Standard error redirected into a file while it lives.
class StderrCapture {
 public:
  // path_ is built from dir_, which works only because dir_ is declared before path_.
  StderrCapture() : path_(dir_ / "stderr") {
    // Keeps the original descriptor 2 so Restore can put it back; the capture file is truncated
    // and opened with mode 0600.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores on destruction too, for tests that never call Text.
  ~StderrCapture() { Restore(); }
  std::string Text() {
    // Flushes pending log output into the capture file before descriptor 2 is switched back.
    FlushLogs(10s);
    Restore();
    return Slurp(path_);
  }

 private:
  // Setting saved_ to -1 makes a second call a no-op, since Text and the destructor both call it.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Only name, type, tags and value are set here; the pass itself fills in endpoint, timestamp and
// frequency.
MetricValue Sample(const std::string& name, double v) {
  return NewMetricValue(name, "gauge", std::vector<std::string>{"k=v"}, v);
}

}  // namespace

TEST(CollectLoop, PassStampsQueuesAndCounts) {
  LogCapture log;
  SetConfig(MakeConfig("10.1.2.3", true));
  Sink sink;
  CollectCounters counters;
  CollectOptions opts{.sink = sink.Fn(), .counters = &counters};
  FuncsAndInterval group{{
      {"funcs.Nothing", [] { return CollectorResult(); }},
      {"funcs.Empty", [] { return CollectorResult(std::vector<MetricValue>{}); }},
      {"funcs.Two", [] { return CollectorResult({Sample("a.one", 1), Sample("a.two", 2.25)}); }},
      {"funcs.One", [] { return CollectorResult({Sample("b.one", 3)}); }},
  }, 15};
  // 999 ms past the whole second: the expected timestamp 1700000000 shows the pass truncates the
  // tick to its second instead of rounding it.
  auto tick = std::chrono::system_clock::from_time_t(1700000000) + 999ms;

  StderrCapture err;
  // The return value is the number of samples handed to the sink.
  EXPECT_EQ(CollectPass(group, tick, opts), 3u);
  std::string std_text = err.Text();

  auto got = sink.Get();
  ASSERT_EQ(got.size(), 3u);
  const char* names[] = {"a.one", "a.two", "b.one"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Metric, names[i]);
    EXPECT_EQ(got[i].Endpoint, "10.1.2.3");
    EXPECT_EQ(got[i].Timestamp, 1700000000);  // the tick's second, for every sample
    EXPECT_EQ(got[i].Frequency, 15);
    EXPECT_EQ(got[i].MetricType, "gauge");
    EXPECT_EQ(got[i].Tags, "k=v");
  }
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 3);
  // Greater than the tick's second, so the upload time does not come from the tick.
  EXPECT_GT(counters.LastUploadTime.load(), 1700000000);

  std::string text = log.Text();
  EXPECT_EQ(Count(text, "[ERROR][cron][collect] items is nil, func name: funcs.Nothing\n"), 1u)
      << text;
  EXPECT_EQ(Count(text, "[INFO][cron][collect] items length is 0, func name: funcs.Empty\n"), 1u)
      << text;
  // One debug line per non-empty result in the rotating agent log; nothing on standard error
  // (fatal.log after start-up, never rotated).
  EXPECT_EQ(Count(text, "[DEBUG]采集指标打印"), 2u) << text;
  // The debug line prints the value with one decimal: 2.25 appears as 2.2.
  EXPECT_NE(text.find("{Metric:a.two Tags:k=v Value:2.2 MetricType:gauge}"), std::string::npos)
      << text;
  EXPECT_EQ(Count(std_text, "采集指标打印"), 0u) << std_text;
  SetConfig(MakeConfig("", false));
}

// With the logger at INFO, the debug sample line goes neither to the log file nor to standard
// error.
TEST(CollectLoop, SampleLinesFollowTheAgentLogLevel) {
  TempDir dir;
  ASSERT_TRUE(TryInitLogger(dir.path(), "agent", ".log", 50, "INFO").ok());
  SetConfig(MakeConfig("10.1.2.3", true));
  Sink sink;
  CollectCounters counters;
  CollectOptions opts{.sink = sink.Fn(), .counters = &counters};
  FuncsAndInterval group{{{"funcs.One", [] { return CollectorResult({Sample("b.one", 3)}); }}}, 15};
  StderrCapture err;
  EXPECT_EQ(CollectPass(group, std::chrono::system_clock::now(), opts), 1u);
  EXPECT_EQ(Count(err.Text(), "采集指标打印"), 0u);
  FlushLogs(10s);
  EXPECT_EQ(Count(Slurp(LoggerCurrentFile()), "采集指标打印"), 0u);
  SetConfig(MakeConfig("", false));
}

TEST(CollectLoop, OnePassCarriesOneAddress) {
  SetConfig(MakeConfig("10.0.0.1", true));
  std::vector<MetricValue> got;
  CollectCounters counters;
  // The address changes while the pass hands its samples over (a re-check or a reload).
  CollectOptions opts{.sink = [&](std::vector<MetricValue> pass) {
                        for (auto& m : pass) got.push_back(std::move(m));
                        Config()->ip.Set("10.0.0.9");
                      },
                      .counters = &counters};
  FuncsAndInterval group{
      {{"funcs.Three", [] { return CollectorResult({Sample("a", 1), Sample("b", 2), Sample("c", 3)}); }}},
      60};
  ASSERT_EQ(CollectPass(group, std::chrono::system_clock::now(), opts), 3u);
  for (const auto& m : got) EXPECT_EQ(m.Endpoint, "10.0.0.1") << m.Metric;
  CollectPass(group, std::chrono::system_clock::now(), opts);
  EXPECT_EQ(got.back().Endpoint, "10.0.0.9");
  SetConfig(MakeConfig("", false));
}

// The slow collector sleeps 300 ms and returns nothing, so the latency counters (milliseconds)
// move while the upload time and sample count stay at 0.
TEST(CollectLoop, LatencyEmptyPassesAndAddressChange) {
  SetConfig(MakeConfig("10.0.0.1", true));
  Sink sink;
  CollectCounters counters;
  CollectOptions opts{.sink = sink.Fn(), .counters = &counters};
  FuncsAndInterval slow{{{"funcs.Slow", [] {
                            std::this_thread::sleep_for(300ms);
                            return CollectorResult(std::vector<MetricValue>{});
                          }}},
                        60};
  EXPECT_EQ(CollectPass(slow, std::chrono::system_clock::now(), opts), 0u);
  EXPECT_GE(counters.BuiltInCurrentLatency.load(), 300);
  EXPECT_EQ(counters.BuiltInMaxLatency.load(), counters.BuiltInCurrentLatency.load());
  EXPECT_EQ(counters.LastUploadTime.load(), 0);  // an empty pass queues nothing
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 0);
  int64_t max = counters.BuiltInMaxLatency.load();

  FuncsAndInterval fast{{{"funcs.Fast", [] { return CollectorResult({Sample("x", 1)}); }}}, 60};
  CollectPass(fast, std::chrono::system_clock::now(), opts);
  // A quick pass lowers the current latency, but the maximum keeps the 300 ms pass.
  EXPECT_LT(counters.BuiltInCurrentLatency.load(), max);
  EXPECT_EQ(counters.BuiltInMaxLatency.load(), max);
  // The configured address is read afresh: after a change the next pass carries it.
  Config()->ip.Set("10.0.0.2");
  CollectPass(fast, std::chrono::system_clock::now(), opts);
  SetConfig(MakeConfig("10.0.0.3", true));
  CollectPass(fast, std::chrono::system_clock::now(), opts);
  auto got = sink.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Endpoint, "10.0.0.1");
  EXPECT_EQ(got[1].Endpoint, "10.0.0.2");
  EXPECT_EQ(got[2].Endpoint, "10.0.0.3");
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 3);
  SetConfig(MakeConfig("", false));
}

// With transfer off, Collect returns false and starts no task; 50 ms is fifty loop seconds at this
// scale, yet the collector is never called.
TEST(CollectLoop, DisabledTransferStartsNothing) {
  LogCapture log;
  SetConfig(MakeConfig("10.1.2.3", false));
  std::atomic<int> calls{0};
  std::vector<FuncsAndInterval> mappers{
      {{{"funcs.Counted", [&calls] {
           ++calls;
           return CollectorResult({Sample("x", 1)});
         }}},
       1}};
  Sink sink;
  CollectCounters counters;
  TaskGroup tasks;
  // The 1 ms second shrinks the loop's clock; first_pause is the wait before the first pass.
  CollectOptions opts{.sink = sink.Fn(), .second = 1ms, .first_pause = 1ms, .counters = &counters};
  EXPECT_FALSE(Collect(tasks, mappers, opts));
  EXPECT_EQ(tasks.size(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 0);
  std::string text = log.Text();
  EXPECT_EQ(Count(text, "[WARN][cron][Collect] transfer is disable"), 1u) << text;
  SetConfig(MakeConfig("", false));
}

// Intervals 2 and 5 at 5 ms per second give passes about every 10 ms and 25 ms, and each sample's
// Frequency equals its group's interval.
TEST(CollectLoop, GroupTasksRunOnTheirIntervals) {
  SetConfig(MakeConfig("127.0.0.1", true));
  std::atomic<int> fast_calls{0}, slow_calls{0};
  std::vector<FuncsAndInterval> mappers{
      {{{"funcs.Fast", [&] {
           ++fast_calls;
           return CollectorResult({Sample("fast", 1)});
         }}},
       2},
      {{{"funcs.Slow", [&] {
           ++slow_calls;
           return CollectorResult({Sample("slow", 1), Sample("slow2", 2)});
         }}},
       5},
  };
  Sink sink;
  CollectCounters counters;
  TaskGroup tasks;
  CollectOptions opts{.sink = sink.Fn(), .second = 5ms, .first_pause = 1ms, .counters = &counters};
  ASSERT_TRUE(Collect(tasks, mappers, opts));
  EXPECT_EQ(tasks.size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return fast_calls >= 4 && slow_calls >= 2; }));
  tasks.StopAll();
  for (const auto& m : sink.Get()) {
    EXPECT_EQ(m.Frequency, m.Metric == "fast" ? 2 : 5) << m.Metric;
    EXPECT_EQ(m.Endpoint, "127.0.0.1");
  }
  // Read after StopAll, so the sink is stable; the count equals the number of samples, not the
  // number of passes.
  EXPECT_EQ(counters.BuiltInProcesNum.load(), static_cast<int64_t>(sink.Get().size()));
  EXPECT_GT(counters.LastUploadTime.load(), 0);
  SetConfig(MakeConfig("", false));
}

// More groups than workers: a group whose passes block keeps one worker, the others stay on
// their ticks, and no group ever runs twice at once.
TEST(CollectLoop, SlowGroupsHoldOneWorkerEachAndNeverOverlapThemselves) {
  // Six groups of interval 1, yet tasks.size() equals kCollectWorkers: the workers are a fixed
  // pool, not one task per group.
  SetConfig(MakeConfig("127.0.0.1", true));
  constexpr size_t kGroups = 6;
  std::atomic<int> calls[kGroups] = {};
  std::atomic<int> running[kGroups] = {};
  std::atomic<bool> overlap{false};
  std::atomic<bool> release{false};
  std::vector<FuncsAndInterval> mappers;
  for (size_t i = 0; i < kGroups; ++i) {
    const bool slow = i == 0;
    // running[i] is nonzero on entry only if the same group is already inside a pass, which sets
    // overlap.
    mappers.push_back({{{"funcs.G" + std::to_string(i), [&, i, slow] {
                          if (running[i]++ != 0) overlap = true;
                          ++calls[i];
                          while (slow && !release) std::this_thread::sleep_for(1ms);
                          --running[i];
                          return CollectorResult({Sample("g", 1)});
                        }}},
                       1});
  }
  Sink sink;
  CollectCounters counters;
  TaskGroup tasks;
  CollectOptions opts{.sink = sink.Fn(), .second = 5ms, .first_pause = 1ms, .counters = &counters};
  ASSERT_TRUE(Collect(tasks, mappers, opts));
  EXPECT_EQ(tasks.size(), kCollectWorkers);
  // The slow group holds a worker for good; every other group still gets many passes.
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 1; i < kGroups; ++i) {
      if (calls[i] < 10) return false;
    }
    return true;
  }));
  // Blocked, group 0 was entered once: its missed ticks do not queue extra passes.
  EXPECT_EQ(calls[0].load(), 1);
  release = true;
  // After the release, group 0 resumes its ticks.
  ASSERT_TRUE(WaitUntil([&] { return calls[0] >= 3; }));
  tasks.StopAll();
  EXPECT_FALSE(overlap.load());
  SetConfig(MakeConfig("", false));
}

// InitDataHistory starts five tasks that call the refresh hooks; each hook counts or records its
// calls.
TEST(CollectHistory, RefreshTasksAndWriteBacks) {
  auto cfg = MakeConfig("127.0.0.1", true, "/some/log/dir");
  cfg->transfer.interval = 1;  // a pause of 0 would spin
  SetConfig(cfg);
  std::mutex mu;
  std::vector<std::string> seq;
  std::string kernel_dir;
  std::atomic<int> net{0}, proc{0}, common{0};
  HistoryHooks hooks;
  hooks.update_if_stats = [&] { ++net; };
  hooks.update_process_stat = [&] { ++proc; };
  hooks.update_common_process_stat = [&] { ++common; };
  // The kernel-log hook gets the task's stop token and the configured log directory.
  hooks.collect_kernel_log = [&](std::stop_token, std::string dir) {
    std::lock_guard lock(mu);
    kernel_dir = dir;
  };
  hooks.update_cpu_stat = [&] {
    std::lock_guard lock(mu);
    seq.push_back("cpu");
  };
  hooks.update_disk_stats = [&] {
    std::lock_guard lock(mu);
    seq.push_back("disk");
  };
  TaskGroup tasks;
  InitDataHistory(tasks, hooks, HistoryOptions{.second = 2ms});
  EXPECT_EQ(tasks.size(), 5u);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seq.size() >= 10 && net >= 1 && proc >= 1 && common >= 2 && !kernel_dir.empty();
  }));
  tasks.StopAll();
  // Each refresh runs first, then the pause; CPU always before disk.
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i % 2 ? "disk" : "cpu");
  EXPECT_EQ(kernel_dir, "/some/log/dir");
  // After the tasks ran, interval.net reads 60 and interval.agent reads 10, while the transfer
  // interval set above stays 1.
  EXPECT_EQ(cfg->interval.net.load(), 60);
  EXPECT_EQ(cfg->interval.agent.load(), 10);
  EXPECT_EQ(cfg->transfer.interval.load(), 1);
  SetConfig(MakeConfig("", false));
}

// Gauges are keyed by the group's name, the third field of FuncsAndInterval.
TEST(CollectLoop, HealthGaugesShowEachGroupsLastPass) {
  SetConfig(MakeConfig("10.1.2.3", true));
  Sink sink;
  CollectCounters counters;
  CollectOptions opts{.sink = sink.Fn(), .counters = &counters};
  bool fail = true;
  FuncsAndInterval flaky{{
      {"funcs.Flaky", [&fail] { return fail ? CollectorResult() : CollectorResult({Sample("f", 1)}); }},
      {"funcs.Slow", [] { std::this_thread::sleep_for(20ms); return CollectorResult({Sample("s", 1)}); }},
  }, 15, "health_flaky"};
  FuncsAndInterval good{{{"funcs.Empty", [] { return CollectorResult(std::vector<MetricValue>{}); }}},
                        15, "health_good"};
  auto tick = std::chrono::system_clock::now();
  CollectPass(flaky, tick, opts);
  CollectPass(good, tick, opts);
  const prom::Gauge* ok = CollectorSuccessGauge().Find({"health_flaky"});
  ASSERT_NE(ok, nullptr);
  // funcs.Flaky's missing result marks the whole group failed even though funcs.Slow succeeded.
  EXPECT_EQ(ok->Get(), 0);  // one collector failed: the group failed
  EXPECT_EQ(CollectorSuccessGauge().Find({"health_good"})->Get(), 1);  // nothing to report is fine
  // At least 0.02, so the duration is in seconds and covers funcs.Slow's 20 ms sleep.
  EXPECT_GE(CollectorDurationGauge().Find({"health_flaky"})->Get(), 0.02);
  fail = false;
  CollectPass(flaky, tick, opts);
  EXPECT_EQ(CollectorSuccessGauge().Find({"health_flaky"})->Get(), 1);  // recovers on the next pass

  // A separate registry; RegisterCollectorHealth exposes the same gauges as
  // agent_collector_success with a collector label.
  prom::Registry reg;
  ASSERT_TRUE(RegisterCollectorHealth(reg));
  std::string text = reg.Gather();
  EXPECT_NE(text.find("# TYPE agent_collector_success gauge\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent_collector_success{collector=\"health_flaky\"} 1\n"), std::string::npos);
  SetConfig(MakeConfig("", false));
}
