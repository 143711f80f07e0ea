// CPU: the /proc/stat parser, the two-reading history with its carry-over, the ten shares, the
// softirq thresholds and the samples and gauges of one pass.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "funcs/cpu.h"
#include "funcs/gauges.h"

namespace {

// Samples by "metric|tags".
std::map<std::string, double> ByKey(const std::vector<MetricValue>& ms) {
  std::map<std::string, double> out;
  for (const auto& m : ms) out[m.Metric + "|" + m.Tags] = m.Value;
  return out;
}

double GaugeOf(const prom::GaugeVec& v, const std::string& label) {
  const prom::Gauge* g = v.Find({label});
  return g ? g->Get() : -1;
}

}  // namespace

TEST(CollectCpuParse, Fields) {
  struct Case {
    const char* name;
    const char* text;
    CpuUsage want;
  } cases[] = {
      {"ten values", "cpu0 10 0 5 100 2 0 1 0 3 4\n", {10, 0, 5, 100, 2, 0, 1, 0, 3, 122}},
      {"iowait not numeric", "cpu0 10 0 5 100 x 0 1 0 3 4\n", {10, 0, 5, 100, 0, 0, 1, 0, 3, 120}},
      {"old kernel, four values", "cpu0 10 0 5 100", {10, 0, 5, 100, 0, 0, 0, 0, 0, 115}},
      {"later line replaces", "cpu0 1 1 1 1\ncpu0 2 0 0 0\n", {2, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"tabs and CRLF", "cpu0\t7  0 0 3\r\n", {7, 0, 0, 3, 0, 0, 0, 0, 0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStat ps = ParseProcStat(c.text);
    ASSERT_EQ(ps.Cpus.count("cpu0"), 1u);
    EXPECT_EQ(ps.Cpus["cpu0"], c.want) << ps.Cpus["cpu0"].String();
  }
}

TEST(CollectCpuParse, FixtureFile) {
  auto ps = CurrentProcStat(HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) +
                                                "/host/collect_basic"));
  ASSERT_TRUE(ps.ok()) << ps.error().text;
  EXPECT_EQ(ps->Cpus.size(), 3u);
  EXPECT_EQ(ps->Cpus["cpu"].Total, 9400u);
  EXPECT_EQ(ps->Ctxt, 987654u);
  EXPECT_EQ(ps->Processes, 4321u);
  EXPECT_EQ(ps->ProcsRunning, 3u);
  EXPECT_EQ(ps->ProcsBlocked, 1u);
  EXPECT_EQ(ps->Cpus["cpu0"].String(),
            "{User:500, Nice:10, System:150, Idle:4000, Iowait:25, Irq:0, SoftIrq:15, Steal:0, "
            "Guest:0, Total:4700}");

  auto missing = CurrentProcStat(HostPaths::FromRoot("/nonexistent-agent-root"));
  EXPECT_FALSE(missing.ok());
  CpuStatHistory h;
  EXPECT_FALSE(h.Update(HostPaths::FromRoot("/nonexistent-agent-root")).ok());
  EXPECT_EQ(h.Get()[0].Cpus.size(), 0u);
}

TEST(CollectCpuHistory, SharesOfTheLastInterval) {
  CpuStatHistory h;
  h.Push(ParseProcStat("cpu 100 0 100 800 0 0 0 0 0 0\ncpu41 100 0 100 800 0 0 0 0 0 0\n"));
  // Before the second refresh: an empty list and no gauges.
  EXPECT_FALSE(h.Prepared());
  EXPECT_TRUE(h.Metrics().empty());
  EXPECT_EQ(ProCpuUsage.Find({"cpu41"}), nullptr);

  // Interval: 200 ticks = user 20, nice 10, system 30, idle 100, iowait 10, irq 4, softirq 6,
  // steal 20, guest 8 (guest is not part of the total).
  h.Push(ParseProcStat("cpu 120 10 130 900 10 4 6 20 8 0\ncpu41 120 10 130 900 10 4 6 20 8 0\n"));
  ASSERT_TRUE(h.Prepared());
  auto ms = h.Metrics();
  ASSERT_EQ(ms.size(), 2u * 10 + 4);
  auto got = ByKey(ms);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.usage|cpu=cpu41"], 50);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.idle|cpu=cpu41"], 50);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.user|cpu=cpu41"], 10);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.nice|cpu=cpu41"], 5);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.system|cpu=cpu41"], 15);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.iowait|cpu=cpu41"], 5);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.irq|cpu=cpu41"], 2);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq|cpu=cpu41"], 3);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.steal|cpu=cpu41"], 10);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.guest|cpu=cpu41"], 4);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq.higher50|"], 0);
  for (const auto& m : ms) EXPECT_EQ(m.MetricType, "gauge");
  // The order of one CPU's ten samples.
  const char* order[] = {"usage", "iowait", "irq", "softirq", "idle",
                         "user",  "nice",   "system", "steal", "guest"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ms[i].Metric, std::string("sys.host.cpu.") + order[i]);
  EXPECT_EQ(ms[20].Metric, "sys.host.cpu.softirq.higher50");
  EXPECT_EQ(ms[23].Metric, "sys.host.cpu.softirq.higher90");
  EXPECT_EQ(ms[23].Tags, "");
  EXPECT_DOUBLE_EQ(GaugeOf(ProCpuUsage, "cpu41"), 50);
  EXPECT_DOUBLE_EQ(GaugeOf(ProcCpuSteal, "cpu41"), 10);
  EXPECT_DOUBLE_EQ(GaugeOf(ProcCpuGuest, "cpu41"), 4);

  // No tick counted since: the shares of the earlier interval are repeated.
  h.Push(ParseProcStat("cpu 120 10 130 900 10 4 6 20 8 0\ncpu41 120 10 130 900 10 4 6 20 8 0\n"));
  EXPECT_EQ(ByKey(h.Metrics()), got);
  h.Push(ParseProcStat("cpu 120 10 130 900 10 4 6 20 8 0\ncpu41 120 10 130 900 10 4 6 20 8 0\n"));
  EXPECT_EQ(ByKey(h.Metrics()), got);
  EXPECT_EQ(h.Get()[0].Cpus["cpu41"].Total, 1200u);
}

TEST(CollectCpuHistory, SoftirqThresholds) {
  // cpu51: softirq exactly 50 %; cpu52: 70 %; cpu53: 95 %; cpu54: 10 %; the aggregate: 100 %.
  CpuStatHistory h;
  h.Push(ParseProcStat(
      "cpu 0 0 0 0 0 0 0 0\ncpu51 0 0 0 0 0 0 0 0\ncpu52 0 0 0 0 0 0 0 0\n"
      "cpu53 0 0 0 0 0 0 0 0\ncpu54 0 0 0 0 0 0 0 0\n"));
  h.Push(ParseProcStat(
      "cpu 0 0 0 0 0 0 100 0\ncpu51 0 0 0 50 0 0 50 0\ncpu52 0 0 0 30 0 0 70 0\n"
      "cpu53 0 0 0 5 0 0 95 0\ncpu54 0 0 0 90 0 0 10 0\n"));
  auto got = ByKey(h.Metrics());
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq|cpu=cpu51"], 50);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq.higher50|"], 3);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq.higher70|"], 2);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq.higher85|"], 1);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.softirq.higher90|"], 1);
  EXPECT_DOUBLE_EQ(GaugeOf(ProCpuSoftIrqHigher50, "cpu"), 3);
  EXPECT_DOUBLE_EQ(GaugeOf(ProCpuSoftIrqHigher90, "cpu"), 1);
}

TEST(CollectCpuHistory, IowaitBackwardsNanAndHotplug) {
  CpuStatHistory h;
  // cpu61: iowait goes back; cpu62: no tick in its first interval (nothing to carry over);
  // cpu63 appears only in the newest reading; cpu64 only in the older one.
  h.Push(ParseProcStat("cpu61 10 0 10 80 50 0 0 0\ncpu62 1 1 1 1 1 1 1 1\ncpu64 1 1 1 1\n"));
  h.Push(ParseProcStat("cpu61 20 0 20 160 40 0 0 0\ncpu62 1 1 1 1 1 1 1 1\ncpu63 1 1 1 1\n"));
  auto ms = h.Metrics();
  auto got = ByKey(ms);
  ASSERT_EQ(ms.size(), 10u + 4);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.iowait|cpu=cpu61"], 0);
  EXPECT_EQ(got.count("sys.host.cpu.usage|cpu=cpu61"), 1u);
  EXPECT_EQ(got.count("sys.host.cpu.usage|cpu=cpu62"), 0u);
  EXPECT_EQ(got.count("sys.host.cpu.usage|cpu=cpu63"), 0u);
  EXPECT_EQ(ProCpuUsage.Find({"cpu62"}), nullptr);
}

TEST(CollectCpuHistory, RealHostYieldsTenPerCpuLinePlusFour) {
  CpuStatHistory h;
  HostPaths host = HostPaths::FromRoot("");
  ASSERT_TRUE(h.Update(host).ok());
  std::vector<MetricValue> ms;
  for (int i = 0; i < 200 && ms.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(h.Update(host).ok());
    ms = h.Metrics();
  }
  size_t lines = h.Get()[0].Cpus.size();  // "cpu" and one per CPU
  ASSERT_GE(lines, 2u);
  // A CPU without a tick in the first short interval yields nothing yet; wait for all.
  for (int i = 0; i < 200 && ms.size() != 10 * lines + 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(h.Update(host).ok());
    ms = h.Metrics();
  }
  EXPECT_EQ(ms.size(), 10 * lines + 4);
  for (const auto& m : ms) {
    EXPECT_GE(m.Value, 0) << m.Metric << " " << m.Tags;
    EXPECT_LE(m.Value, 100) << m.Metric << " " << m.Tags;
  }
}

// idle of cpu1 goes backwards between the two readings of the fixture (a hypervisor, CPU
// hotplug): that CPU is skipped for the pass instead of reporting shares of 1e19.
TEST(CollectCpuHistory, CounterGoingBackwardsSkipsThatCpu) {
  const std::string scenario = std::string(AGENT_TESTDATA_DIR) + "/host/cpu_counter_reset";
  CpuStatHistory h;
  ASSERT_TRUE(h.Update(HostPaths::FromRoot(scenario + "/t0")).ok());
  ASSERT_TRUE(h.Update(HostPaths::FromRoot(scenario + "/t1")).ok());
  ProCpuUsage.WithLabelValues({"cpu1"}).Set(-7);  // gauges are process-wide
  auto ms = h.Metrics();
  auto got = ByKey(ms);
  EXPECT_EQ(ms.size(), 2u * 10 + 4);  // cpu and cpu0
  EXPECT_EQ(got.count("sys.host.cpu.idle|cpu=cpu1"), 0u);
  EXPECT_DOUBLE_EQ(got["sys.host.cpu.usage|cpu=cpu0"], 60);  // 75 of 125 ticks busy
  EXPECT_DOUBLE_EQ(GaugeOf(ProCpuUsage, "cpu1"), -7);  // not set from the bad interval
  for (const auto& m : ms) {
    EXPECT_GE(m.Value, 0) << m.Metric << " " << m.Tags;
    EXPECT_LE(m.Value, 100) << m.Metric << " " << m.Tags;
  }
}
