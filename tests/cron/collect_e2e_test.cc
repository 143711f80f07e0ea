// End to end: the agent binary with a real ZooKeeper and the local upstream simulator. Within a
// few intervals the transfer service receives the CPU, memory, load and open-file samples of
// this host, stamped with the configured ip, the pass's second and the group's interval.
//
// The agent reads the host through a root of symbolic links (proc, etc, sys/class), so its
// collectors see the real kernel files while its control-group work finds no cgroup tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "define/metric_value.h"
#include "funcs/cpu.h"
#include "plugins/cmd_run.h"
#include "support/agent_config.h"
#include "support/json_view.h"
#include "support/temp_dir.h"
#include "tests/support/zk_server.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "upstream_sim.h"

namespace {

using namespace std::chrono_literals;

const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/bin/agent";

std::vector<MetricValue> ReceivedSamples(const UpstreamSim& sim) {
  std::vector<MetricValue> out;
  JsonDoc parser;
  for (const auto& line : sim.Records("Update")) {
    JsonView doc = parser.Parse(line);
    for (const JsonView& e : doc["MetricValues"].items()) {
      auto m = ParseMetricValueJson(e.Text());
      if (m) out.push_back(std::move(*m));
    }
  }
  return out;
}

double FirstFieldOfFile(const std::string& path) {
  std::ifstream f(path);
  double v = -1;
  f >> v;
  return v;
}

// The global hard nofile limit of the host (file-max when the limits file has none), or
// std::nullopt when the agent cannot report open files here (no limits file, or a value such as
// "unlimited").
std::optional<double> HostNofileLimit(double file_max) {
  std::ifstream limits("/etc/security/limits.conf");
  if (!limits) return std::nullopt;
  for (std::string line; std::getline(limits, line);) {
    auto f = SplitFields(line);
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") {
      double v;
      if (!ParseFloat64(f[3], v)) return std::nullopt;
      return v;
    }
  }
  return file_max;
}

}  // namespace

TEST(CollectEndToEnd, HostSamplesReachTheTransferService) {
  if (!std::filesystem::exists(kAgent)) GTEST_SKIP() << "agent binary not built";
  auto zk = ZkTestServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error().text;
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start().ok());
  auto reg = ZkRegistration::Register((*zk)->ConnectString(),
                                      {"/talvex/transfer", "/talvex/heartbeat"}, "127.0.0.1",
                                      sim.port());
  ASSERT_TRUE(reg.ok()) << reg.error().text;

  TempDir run;
  namespace fs = std::filesystem;
  fs::create_directories(run / "root/sys");
  fs::create_symlink("/proc", run / "root/proc");
  fs::create_symlink("/etc", run / "root/etc");
  fs::create_symlink("/sys/class", run / "root/sys/class");
  AgentConfig(run.path())
      .Str("ip", "10.9.8.7")
      .Str("zk", (*zk)->ConnectString())
      .Str("plugin.dir", run.path() + "/plugin/")
      .Str("heartbeat.ns", "/talvex/heartbeat")
      .Str("transfer.ns", "/talvex/transfer").Bool("transfer.enabled", true)
      .Int("transfer.interval", 2).Str("transfer.token", "e2e")
      .Int("interval.cpu", 2).Int("interval.net", 2).Int("interval.mem", 2).Int("interval.load", 2)
      .Int("interval.diskio", 2).Int("interval.agent", 2)
      .Int("limit.cpu", 50)
      .Drop("collector")
      .Int("http.listen_port", ZkTestServer::FreePort())
      .Int("package.frequency", 1).Int("package.queuelen", 10000)
      .Bool("resend.enabled", true)
      .Write(run / "cfg.json");

  const int64_t started = ::time(nullptr);
  auto agent = ChildProcess::Start(
      {"sh", "-c",
       "AGENT_HOST_ROOT='" + run.path() + "/root' exec '" + kAgent + "' -c '" + run.path() +
           "/cfg.json'"},
      ChildOptions{.capture_stdout = true, .capture_stderr = true, .dir = run.path()});
  ASSERT_TRUE(agent.ok()) << agent.error().text;

  const auto limit = HostNofileLimit(FirstFieldOfFile("/proc/sys/fs/file-max"));
  auto proc_stat = CurrentProcStat(HostPaths::FromRoot(""));
  ASSERT_TRUE(proc_stat.ok());
  const size_t per_pass = 10 * proc_stat->Cpus.size() + 4;

  // Waits for one complete CPU pass and one memory, load and open-file pass.
  std::vector<MetricValue> got;
  std::map<int64_t, size_t> cpu_by_ts;
  auto complete = [&] {
    got = ReceivedSamples(sim);
    cpu_by_ts.clear();
    bool mem = false, load = false, open = false;
    for (const auto& m : got) {
      if (m.Metric.rfind("sys.host.cpu.", 0) == 0) ++cpu_by_ts[m.Timestamp];
      mem |= m.Metric == "sys.host.memory.used";
      load |= m.Metric == "sys.host.loadavg1min";
      open |= m.Metric == "sys.host.open.file.max";
    }
    bool cpu = std::any_of(cpu_by_ts.begin(), cpu_by_ts.end(),
                           [&](const auto& kv) { return kv.second == per_pass; });
    return cpu && mem && load && (open || !limit);
  };
  bool ok = false;
  for (int i = 0; i < 600 && !ok && !(*agent)->Done(); ++i) {
    std::this_thread::sleep_for(100ms);
    ok = complete();
  }
  // Read the kernel files at (nearly) the same moment.
  auto mem_now = MemInfo(HostPaths::FromRoot(""));
  auto load_now = LoadAvg(HostPaths::FromRoot(""));
  double file_nr_now = FirstFieldOfFile("/proc/sys/fs/file-nr");
  double file_max_now = FirstFieldOfFile("/proc/sys/fs/file-max");
  const int64_t finished = ::time(nullptr);

  ::kill(-(*agent)->pid(), SIGTERM);
  auto stopped = CmdRunWithTimeout(*agent, 30s, 0);
  EXPECT_FALSE(stopped.timed_out);
  ASSERT_TRUE(ok) << "agent output:\n" << (*agent)->Stdout() << (*agent)->Stderr();

  for (const auto& [ts, n] : cpu_by_ts) EXPECT_LE(n, per_pass) << "pass at " << ts;
  std::map<std::string, double> last;
  for (const auto& m : got) {
    SCOPED_TRACE(m.Metric);
    EXPECT_EQ(m.Endpoint, "10.9.8.7");
    EXPECT_EQ(m.MetricType, "gauge");
    EXPECT_EQ(m.Frequency, 2);
    EXPECT_GE(m.Timestamp, started);
    EXPECT_LE(m.Timestamp, finished);
    last[m.Metric] = m.Value;
  }

  ASSERT_TRUE(mem_now.ok());
  const double total = static_cast<double>(mem_now->MemTotal);
  EXPECT_DOUBLE_EQ(last["sys.host.memory.used"] + last["sys.host.memory.free"], total);
  EXPECT_NEAR(last["sys.host.memory.free"], static_cast<double>(mem_now->MemAvailable),
              0.05 * total);
  EXPECT_NEAR(last["sys.host.memory.free.percent"],
              100 * last["sys.host.memory.free"] / total, 0.051);
  EXPECT_DOUBLE_EQ(last["sys.host.memory.swap.free"], static_cast<double>(mem_now->SwapFree));

  ASSERT_TRUE(load_now.ok());
  EXPECT_NEAR(last["sys.host.loadavg1min"], load_now->Avg1min, 1.5);
  EXPECT_NEAR(last["sys.host.loadavg15min"], load_now->Avg15min, 0.5);

  if (!limit) return;  // the host's limits file gives no open-file samples
  double max = std::min(file_max_now, *limit);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", max);
  EXPECT_DOUBLE_EQ(last["sys.host.open.file.max"], std::strtod(buf, nullptr));
  EXPECT_NEAR(last["sys.host.open.file.used"], file_nr_now, 5000);
}
