// The agent binary on the real host (read only), shipping to the upstream simulator found
// through a throwaway ZooKeeper: its disk capacity samples agree with statvfs, its disk and
// interface rates fit the kernel counters that the test polls over the same run, and it runs
// at nice -5 (both cgroup switches off, so the host's cgroup tree is not touched).
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/file/file.h"
#include "support/agent_config.h"
#include "tests/support/child_process.h"
#include "tests/support/json_view.h"
#include "tests/support/zk_server.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/netdev.h"
#include "upstream_sim.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct Sample {
  std::string metric, tags;
  double value = 0;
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
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool Has(const std::vector<Sample>& ss, const std::string& prefix) {
  for (const auto& s : ss) {
    if (s.metric.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Kernel counters polled by the test while the agent runs.
struct Poll {
  Steady::time_point at;
  std::map<std::string, uint64_t> read_sectors;  // by device
  std::map<std::string, int64_t> in_bytes;       // by interface
};

std::string Release() {
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

Poll TakePoll() {
  Poll p;
  p.at = Steady::now();
  const HostPaths host = HostPaths::FromRoot("");
  if (auto d = ListDiskStats(host, Release())) {
    for (const auto& s : *d) p.read_sectors[s.Device] = s.ReadSectors;
  }
  if (auto n = ReadNetIfs(host, {})) {
    for (const auto& s : *n) p.in_bytes[s.Iface] = s.InBytes;
  }
  return p;
}

// The largest growth of a counter over any window no longer than span.
template <class Get>
double MaxGrowth(const std::vector<Poll>& polls, Steady::duration span, Get get) {
  double best = 0;
  for (size_t i = 0; i < polls.size(); ++i) {
    for (size_t j = i + 1; j < polls.size() && polls[j].at - polls[i].at <= span; ++j) {
      best = std::max(best, get(polls[j]) - get(polls[i]));
    }
  }
  return best;
}

int NiceOf(const std::string& stat_path) {
  auto text = ToString(stat_path);
  if (!text) return 1000;
  // Field 19 counts from the one after the closing parenthesis of the name (field 3).
  size_t p = text->rfind(')');
  std::istringstream in(text->substr(p + 2));
  std::string f;
  for (int field = 3; field <= 19 && in >> f; ++field) {
    if (field == 19) return std::stoi(f);
  }
  return 1000;
}

class AgentProcess {
 public:
  AgentProcess(const std::string& zk, const std::string& ns_root) {
    char tmpl[] = "/tmp/agent-disk-e2e.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    AgentConfig(dir_.string())
        .Str("zk", zk)
        .Str("heartbeat.ns", ns_root + "/heartbeat")
        .Str("transfer.ns", ns_root + "/transfer").Bool("transfer.enabled", true)
        .Int("transfer.interval", 2)
        .Int("interval.net", 2).Int("interval.diskio", 1)
        .Int("limit.cpu", 20)
        .Set("collector.ifaceprefix", "[]")
        .Set("collector.diskstats",
             R"({ "deviceName": { "whitelist": ["."], "blacklist": ["^ram", "^loop"] } })")
        .Set("collector.filesys", R"({
      "fileSystem": { "whitelist": ["ext4", "xfs", "btrfs"], "blacklist": [] },
      "mountDevice": { "whitelist": [], "blacklist": [] },
      "mountPoint": { "whitelist": [], "blacklist": ["^/proc", "^/sys"] } })")
        .Bool("http.enabled", true).Int("http.listen_port", ZkTestServer::FreePort())
        .Int("package.frequency", 1).Int("package.queuelen", 10000)
        .Write(dir_ / "cfg.json");
    const std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "-c", (dir_ / "cfg.json").string()}, (dir_ / "stdout").string(),
        (dir_ / "stderr").string(), ChildProcess::Options{.cwd = dir_.string(), .env = {}});
  }
  ~AgentProcess() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Running() { return child_->Running(); }
  void Stop() { child_->Kill(SIGTERM, std::chrono::seconds(5)); }
  pid_t pid() const { return child_->pid(); }
  std::string Stdout() const {
    auto r = ToString((dir_ / "stdout").string());
    return r ? *r : std::string();
  }

 private:
  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace

TEST(DiskNetAgent, ShipsHostFiguresAndRunsAtNiceMinus5) {
  auto zs = ZkTestServer::Shared();
  ASSERT_TRUE(zs) << zs.error().text;
  ZkTestServer& zk = **zs;
  const std::string ns_root = "/agent_disk_e2e";
  ASSERT_TRUE(zk.DeleteRecursive(ns_root));

  UpstreamSimOptions so;
  UpstreamSim sim(so);
  ASSERT_TRUE(sim.Start().ok());
  ASSERT_TRUE(zk.Create(ns_root + "/transfer/t1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));
  ASSERT_TRUE(zk.Create(ns_root + "/heartbeat/h1", ZkTestServer::EncodeNameNode("127.0.0.1", sim.port())));

  std::vector<Poll> polls;
  AgentProcess agent(zk.ConnectString(), ns_root);
  // Poll the kernel counters every 100 ms until the agent has shipped disk, I/O and network
  // samples (generous limit for a loaded machine).
  const auto deadline = Steady::now() + 180s;
  std::vector<Sample> samples;
  while (Steady::now() < deadline && agent.Running()) {
    polls.push_back(TakePoll());
    samples = Samples(sim);
    if (Has(samples, "sys.host.disk.df.") && Has(samples, "sys.host.disk.io.") &&
        Has(samples, "sys.host.net.") &&
        agent.Stdout().find("[main] start agent success") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(agent.Running()) << agent.Stdout();
  ASSERT_TRUE(Has(samples, "sys.host.disk.df.used"));
  ASSERT_TRUE(Has(samples, "sys.host.disk.io.read.bytes"));
  ASSERT_TRUE(Has(samples, "sys.host.net.in.bytes"));

  // Nice -5 on every thread of the agent, set after the start-up line.
  const std::string proc = "/proc/" + std::to_string(agent.pid());
  EXPECT_EQ(NiceOf(proc + "/stat"), -5);
  for (const auto& t : fs::directory_iterator(proc + "/task")) {
    EXPECT_EQ(NiceOf(t.path().string() + "/stat"), -5) << t.path();
  }
  agent.Stop();
  polls.push_back(TakePoll());

  int df = 0, io = 0, net = 0;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.metric + " " + s.tags);
    if (s.metric == "sys.host.disk.df.used") {
      // tags "device=<d>,mount=<m>"
      const std::string mount = s.tags.substr(s.tags.find(",mount=") + 7);
      struct statvfs sv;
      ASSERT_EQ(::statvfs(mount.c_str(), &sv), 0);
      const double total = static_cast<double>(sv.f_blocks) * sv.f_frsize;
      EXPECT_NEAR(s.value, static_cast<double>(sv.f_blocks - sv.f_bfree) * sv.f_frsize, total * 0.01);
      ++df;
    } else if (s.metric == "sys.host.disk.io.read.bytes") {
      // A refresh every second: at most the growth over a window of two seconds, per second.
      const std::string dev = s.tags.substr(7);
      const double bound = MaxGrowth(polls, 2200ms, [&](const Poll& p) {
        auto it = p.read_sectors.find(dev);
        return it == p.read_sectors.end() ? 0.0 : static_cast<double>(it->second);
      });
      EXPECT_GE(s.value, 0);
      EXPECT_LE(s.value, bound * 512);
      ++io;
    } else if (s.metric == "sys.host.net.in.bytes") {
      // Refreshes every 2 s: the growth over at most 3 s, divided by the 2 whole seconds.
      const std::string iface = s.tags.substr(6);
      const double bound = MaxGrowth(polls, 3200ms, [&](const Poll& p) {
        auto it = p.in_bytes.find(iface);
        return it == p.in_bytes.end() ? 0.0 : static_cast<double>(it->second);
      });
      EXPECT_GE(s.value, 0);
      EXPECT_LE(s.value, bound / 2 + 0.05);
      ++net;
    }
  }
  EXPECT_GT(df, 0);
  EXPECT_GT(io, 0);
  EXPECT_GT(net, 0);
}
