// The agent binary on the real host (read only), shipping to the upstream simulator found
// through a throwaway ZooKeeper: its top samples name a busy process the test starts, its
// memory sample agrees with its VmRSS, and its spool-volume sample follows the spool directory.
// (The process and port watches come from the heartbeat server's answer through the plugin
// sync task; their collectors are tested end to end on the watch lists in process_host_test.)
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/file/file.h"
#include "support/agent_config.h"
#include "tests/support/child_process.h"
#include "tests/support/json_view.h"
#include "tests/support/zk_server.h"
#include "upstream_sim.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct Sample {
  std::string metric, tags;
  double value = 0;
  int64_t ts = 0;
};

std::vector<Sample> Samples(UpstreamSim& sim) {
  std::vector<Sample> out;
  JsonDoc parser;
  for (const auto& line : sim.Records("Update")) {
    JsonView doc = parser.Parse(line);
    for (const JsonView& m : doc["MetricValues"].items()) {
      Sample s;
      if (auto v = m["Metric"].str()) s.metric = std::string(*v);
      if (auto v = m["Tags"].str()) s.tags = std::string(*v);
      if (auto d = m["Value"].num()) s.value = *d;
      if (auto t = m["Timestamp"].i64()) s.ts = *t;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// VmRSS in whole MiB, -1 when unreadable.
double VmRssMiB(pid_t pid) {
  auto lines = ReadLine("/proc/" + std::to_string(pid) + "/status");
  if (!lines) return -1;
  for (const auto& l : *lines) {
    if (l.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::stoll(l.substr(6)) / 1024);
  }
  return -1;
}

// The agent's configuration: the local stack under ns_root, scratch paths under dir. With
// heartbeat on, the heartbeat calls (which hand out the watch lists) run every second.
void WriteConfig(const fs::path& dir, const std::string& zk, const std::string& ns_root,
                 bool heartbeat, int agent_interval) {
  AgentConfig(dir.string())
      .Str("zk", zk)
      .Str("plugin.dir", (dir / "plugin").string() + "/")
      .Str("heartbeat.ns", ns_root + "/heartbeat").Bool("heartbeat.enabled", heartbeat)
      .Int("heartbeat.interval", heartbeat ? 1 : 60)
      .Str("transfer.ns", ns_root + "/transfer").Bool("transfer.enabled", true)
      .Int("transfer.interval", 2)
      .Int("interval.agent", agent_interval)
      .Int("limit.cpu", 20)
      .Drop("collector")
      .Int("http.listen_port", ZkTestServer::FreePort())
      .Int("package.frequency", 1).Int("package.queuelen", 10000)
      .Write(dir / "cfg.json");
}

}  // namespace

TEST(ProcessAgent, TopMemoryAndSpoolVolume) {
  const std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  if (!fs::exists(bin)) GTEST_SKIP() << "agent binary not built";
  auto zs = ZkTestServer::Shared();
  ASSERT_TRUE(zs) << zs.error().text;
  ZkTestServer& zk = **zs;
  const std::string ns_root = "/agent_process_e2e";
  ASSERT_TRUE(zk.DeleteRecursive(ns_root));
  UpstreamSimOptions so;
  UpstreamSim sim(so);
  ASSERT_TRUE(sim.Start().ok());
  ASSERT_TRUE(zk.Create(ns_root + "/transfer/t1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));
  ASSERT_TRUE(zk.Create(ns_root + "/heartbeat/h1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));

  char tmpl[] = "/tmp/agent-process-e2e.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "resend");
  // Names the spool replay leaves alone (it takes only numeric ones).
  std::ofstream(dir / "resend" / "keep-a") << std::string(3u << 20, 'x');
  // A busy process under a name of its own.
  fs::copy_file("/bin/bash", dir / "busyspin_e2e");
  ChildProcess busy({(dir / "busyspin_e2e").string(), "-c", "while :; do :; done"}, "/dev/null",
                    "/dev/null");
  WriteConfig(dir, zk.ConnectString(), ns_root, /*heartbeat=*/false, /*agent_interval=*/2);
  ChildProcess agent({bin, "-c", (dir / "cfg.json").string()}, (dir / "stdout").string(),
                     (dir / "stderr").string(), ChildProcess::Options{.cwd = dir.string(), .env = {}});

  // Poll the agent's VmRSS while it runs; grow the spool once the first volume sample came.
  double rss_min = 1e9, rss_max = -1;
  bool grown = false, top_named = false, vol3 = false, vol5 = false, mem_ok = false;
  std::string last_top;
  std::set<double> volumes;
  const auto deadline = Steady::now() + 180s;
  while (Steady::now() < deadline && agent.Running()) {
    const double rss = VmRssMiB(agent.pid());
    if (rss >= 0) {
      rss_min = std::min(rss_min, rss);
      rss_max = std::max(rss_max, rss);
    }
    for (const auto& s : Samples(sim)) {
      if (s.metric == "sys.host.topprocess.cpu.usage") {
        last_top = s.tags;
        if (s.tags == "pid=" + std::to_string(busy.pid()) + ",process=busyspin_e2e,user=" +
                          s.tags.substr(s.tags.find(",user=") + 6) &&
            s.value > 0) {
          top_named = true;
        }
      }
      if (s.metric == "sys.host.filled.data.volume") {
        volumes.insert(s.value);
        vol3 = vol3 || s.value == 3;
        vol5 = vol5 || (grown && s.value == 5);
      }
      if (s.metric == "sys.host.agent.memory.used" && rss_max >= 0 && s.value >= rss_min - 1 &&
          s.value <= rss_max + 1) {
        mem_ok = true;
      }
    }
    if (vol3 && !grown) {
      std::ofstream(dir / "resend" / "keep-b") << std::string(2u << 20, 'y');
      grown = true;
    }
    if (top_named && vol5 && mem_ok) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(agent.Running()) << ReadFileText((dir / "stdout").string());
  agent.Kill(SIGTERM, 5s);
  EXPECT_TRUE(top_named) << "last top tags: " << last_top;
  EXPECT_TRUE(vol3) << ::testing::PrintToString(volumes);
  EXPECT_TRUE(vol5);
  EXPECT_TRUE(mem_ok) << "agent VmRSS " << rss_min << ".." << rss_max << " MiB";
  busy.Kill(SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A process that rewrote its title nginx-style (NUL padding over its old arguments), watched by
// its title and by an argument through the heartbeat server's answer: both watches report it
// alive with its pid, and its CPU figure arrives.
TEST(ProcessAgent, PaddedTitleWatchedByTitleAndByArgument) {
  const std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  if (!fs::exists(bin)) GTEST_SKIP() << "agent binary not built";
  auto zs = ZkTestServer::Shared();
  ASSERT_TRUE(zs) << zs.error().text;
  ZkTestServer& zk = **zs;
  const std::string ns_root = "/agent_padded_title_e2e";
  ASSERT_TRUE(zk.DeleteRecursive(ns_root));

  char tmpl[] = "/tmp/agent-padded-e2e.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string title = "h28pad: worker process";
  ChildProcess titled({PADDED_TITLE, title, "300", std::string(64, 'x')}, "/dev/null", "/dev/null");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileText("/proc/" + std::to_string(titled.pid()) + "/cmdline").rfind(title + '\0', 0) == 0;
  }));
  std::ofstream(dir / "items.json")
      << R"({"MonitorItems":[],"MonitorPorts":[],"MonitorProcesses":[)"
      << R"({"ProcessName":"h28pad:","ProcessType":1},{"ProcessName":"worker process","ProcessType":2}]})";

  UpstreamSimOptions so;
  so.items_file = (dir / "items.json").string();
  UpstreamSim sim(so);
  ASSERT_TRUE(sim.Start().ok());
  ASSERT_TRUE(zk.Create(ns_root + "/transfer/t1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));
  ASSERT_TRUE(zk.Create(ns_root + "/heartbeat/h1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));
  WriteConfig(dir, zk.ConnectString(), ns_root, /*heartbeat=*/true, /*agent_interval=*/60);
  ChildProcess agent({bin, "-c", (dir / "cfg.json").string()}, (dir / "stdout").string(),
                     (dir / "stderr").string(), ChildProcess::Options{.cwd = dir.string(), .env = {}});

  const std::string pid = std::to_string(titled.pid());
  const std::string by_cmd = "process=h28pad:,pid=" + pid + ",type=cmd";
  const std::string by_arg = "process=worker process,pid=" + pid + ",type=arg";
  std::map<std::string, double> alive;
  std::set<std::string> cpu;
  const auto deadline = Steady::now() + 60s;
  while (Steady::now() < deadline && agent.Running()) {
    for (const auto& s : Samples(sim)) {
      if (s.metric == "sys.host.process.alive") alive[s.tags] = s.value;
      if (s.metric == "sys.host.process.cpu.usage") cpu.insert(s.tags);
    }
    if (alive.contains(by_cmd) && alive.contains(by_arg) && cpu.contains(by_cmd) && cpu.contains(by_arg)) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(agent.Running()) << ReadFileText((dir / "stdout").string());
  agent.Kill(SIGTERM, 5s);
  EXPECT_EQ(alive[by_cmd], 1) << ::testing::PrintToString(alive);
  EXPECT_EQ(alive[by_arg], 1) << ::testing::PrintToString(alive);
  EXPECT_EQ(alive["process=h28pad:,type=cmd"], 1);
  EXPECT_EQ(alive["process=worker process,type=arg"], 1);
  EXPECT_TRUE(cpu.contains(by_cmd) && cpu.contains(by_arg)) << ::testing::PrintToString(cpu);
  titled.Kill(SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
