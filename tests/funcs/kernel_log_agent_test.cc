// The agent binary with its host root at a temporary tree, kernel-log rules served by the
// upstream simulator (found through a throwaway ZooKeeper): matching kernel lines of the
// followed system log arrive as value-1 samples per hit and value-0 samples per rule without
// hits; across a catastrophic expression, a rename rotation, a stop and a restart no line is
// reported twice and none is lost.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/file/file.h"
#include "support/agent_config.h"
#include "tests/support/child_process.h"
#include "tests/support/json_view.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zk_server.h"
#include "upstream_sim.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Sample {
  std::string tags;
  double value = 0;
  int64_t timestamp = 0;
};

std::vector<Sample> KernelSamples(UpstreamSim& sim) {
  std::vector<Sample> out;
  JsonDoc parser;
  for (const auto& line : sim.Records("Update")) {
    JsonView doc = parser.Parse(line);
    for (const JsonView& m : doc["MetricValues"].items()) {
      if (m["Metric"].str() != "sys.host.kernel.log") continue;
      Sample s;
      if (auto v = m["Tags"].str()) s.tags = std::string(*v);
      if (auto d = m["Value"].num()) s.value = *d;
      if (auto ts = m["Timestamp"].i64()) s.timestamp = *ts;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Value-1 samples per tag.
std::map<std::string, int> Hits(const std::vector<Sample>& ss) {
  std::map<std::string, int> out;
  for (const auto& s : ss) {
    if (s.value == 1) ++out[s.tags];
  }
  return out;
}

std::string Kernel(const std::string& words, int n) {
  return "Mar 13 10:15:" + std::to_string(10 + n % 50) + " web01 kernel: [" +
         std::to_string(1000 + n) + ".25] " + words;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class KernelLogAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zs = ZkTestServer::Shared();
    ASSERT_TRUE(zs) << zs.error().text;
    zk_ = *zs;
    ASSERT_TRUE(zk_->DeleteRecursive(ns_root_));
    std::ofstream(dir_ / "klog.json")
        << R"j({"KlogConfs":[{"Id":1,"Name":"(a+)+$","ShortName":"cata"},)j"
           R"j({"Id":2,"Name":"EXT4-fs error","ShortName":"ext4"},)j"
           R"j({"Id":3,"Name":"Out of (?P<what>memory)","ShortName":"oom"}]})j";
    UpstreamSimOptions so;
    so.klog_file = dir_ / "klog.json";
    sim_ = std::make_unique<UpstreamSim>(so);
    ASSERT_TRUE(sim_->Start().ok());
    const std::string node = ZkTestServer::EncodeNameNode("127.0.0.1", sim_->port());
    ASSERT_TRUE(zk_->Create(ns_root_ + "/transfer/t1", node));
    ASSERT_TRUE(zk_->Create(ns_root_ + "/heartbeat/h1", node));

    // The host root: the real /proc and /sys (read only), a scratch system log.
    fs::create_directories(dir_ / "root/var/log");
    fs::create_directory_symlink("/proc", dir_ / "root/proc");
    fs::create_directory_symlink("/sys", dir_ / "root/sys");
    fs::create_directories(dir_ / "run");
    AgentConfig(dir_ / "run")
        .Str("zk", zk_->ConnectString())
        .Drop("plugin")
        .Drop("heartbeat.addr").Drop("heartbeat.enabled").Drop("heartbeat.interval")
        .Str("heartbeat.ns", ns_root_ + "/heartbeat").Int("heartbeat.alive_interval", 600)
        .Drop("transfer.addr").Drop("transfer.gray")
        .Str("transfer.ns", ns_root_ + "/transfer").Bool("transfer.enabled", true)
        .Int("transfer.interval", 2)
        .Int("interval.cpu", 600).Int("interval.net", 600).Int("interval.mem", 600)
        .Int("interval.load", 600).Int("interval.diskio", 600).Int("interval.agent", 600)
        .Drop("limit.cpu").Drop("limit.memory")
        .Drop("collector")
        .Int("http.listen_port", ZkTestServer::FreePort())
        .Int("package.frequency", 1).Int("package.queuelen", 10000)
        .Bool("resend.enabled", true).Int("resend.splittime", 1).Int("resend.retentiontime", 3600)
        .Write(dir_ / "run/cfg.json");
  }

  void StartAgent() {
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(AGENT_BINARY_DIR) + "/bin/agent", "-c",
                                 dir_ / "run/cfg.json"},
        dir_ / "run/stdout", dir_ / "run/stderr",
        ChildProcess::Options{.cwd = dir_ / "run", .env = {{"AGENT_HOST_ROOT", dir_ / "root"}}});
  }
  std::string AgentLog() { return ReadDirText(dir_ / "run/log"); }
  std::string Record() {
    auto r = ToString(dir_ / "run/log/kernel.record");
    return r ? *r : std::string();
  }
  // Waits until the agent handled line (its record holds it).
  bool Handled(const std::string& line) {
    return WaitUntil([&] { return Record() == line; }, 60s);
  }
  bool HitsAre(const std::map<std::string, int>& want) {
    return WaitUntil([&] { return Hits(KernelSamples(*sim_)) == want; }, 60s);
  }

  TempDir dir_;
  const std::string ns_root_ = "/agent_klog_e2e";
  ZkTestServer* zk_ = nullptr;
  std::unique_ptr<UpstreamSim> sim_;
  std::unique_ptr<ChildProcess> agent_;
  const std::string messages_ = dir_ / "root/var/log/messages";
};

TEST_F(KernelLogAgentTest, ReportsEachMatchingLineOnceAcrossRotationStopAndRestart) {
  // Lines already in the log when the agent first starts (no record yet) are skipped.
  Append(messages_, Kernel("EXT4-fs error old", 0) + "\n" + Kernel("Out of memory old", 1) + "\n");
  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AgentLog().find("not found kernel.record file offset: 2") != std::string::npos;
      },
      90s))
      << AgentLog();

  // Two EXT4 hits, one OOM hit; another program's line and a kernel line without a rule.
  Append(messages_, Kernel("EXT4-fs error (device sda1)", 2) + "\n" +
                        "Mar 13 10:15:03 web01 sshd[77]: Out of memory EXT4-fs error\n" +
                        Kernel("Out of memory: Killed process 42", 3) + "\n" +
                        Kernel("EXT4-fs error (device sdb1)", 4) + "\n" +
                        Kernel("usb 1-1: new device", 5) + "\n");
  ASSERT_TRUE(Handled(Kernel("usb 1-1: new device", 5)));
  ASSERT_TRUE(HitsAre({{"type=ext4", 2}, {"type=oom", 1}}));

  // A catastrophic expression against a 50,000-character message: it counts as no match and
  // the rules after it still work.
  Append(messages_, Kernel(std::string(50000, 'a') + "b Out of memory", 6) + "\n" +
                        Kernel("EXT4-fs error (device sdc1)", 7) + "\n");
  ASSERT_TRUE(Handled(Kernel("EXT4-fs error (device sdc1)", 7)));
  ASSERT_TRUE(HitsAre({{"type=ext4", 3}, {"type=oom", 2}}));
  EXPECT_NE(AgentLog().find("klog rule 1 ((a+)+$) gave up"), std::string::npos);

  // Rotation by rename; two lines reach the new file before the agent opens it.
  ASSERT_EQ(std::rename(messages_.c_str(), (messages_ + ".1").c_str()), 0);
  std::ofstream(dir_ / "root/var/log/new") << Kernel("Out of memory r1", 8) << "\n"
                                           << Kernel("EXT4-fs error r2", 9) << "\n";
  ASSERT_EQ(std::rename((dir_ / "root/var/log/new").c_str(), messages_.c_str()), 0);
  ASSERT_TRUE(Handled(Kernel("EXT4-fs error r2", 9)));
  ASSERT_TRUE(HitsAre({{"type=ext4", 4}, {"type=oom", 3}}));

  // A hit just before the stop is collected at the stop and spooled.
  Append(messages_, Kernel("Out of memory at stop", 10) + "\n");
  ASSERT_TRUE(Handled(Kernel("Out of memory at stop", 10)));
  EXPECT_EQ(agent_->Kill(SIGTERM, 30s), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "run/log/kernel.record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Three lines while the agent is down: exactly these are handled after the restart.
  Append(messages_, Kernel("EXT4-fs error down1", 11) + "\n" + Kernel("Out of memory down2", 12) +
                        "\n" + Kernel("EXT4-fs error down3", 13) + "\n");
  StartAgent();
  ASSERT_TRUE(Handled(Kernel("EXT4-fs error down3", 13)));
  EXPECT_NE(AgentLog().find("in messages offset: 3"), std::string::npos) << AgentLog();
  ASSERT_TRUE(HitsAre({{"type=ext4", 6}, {"type=oom", 5}})) << ::testing::PrintToString(
      Hits(KernelSamples(*sim_)));
  // Two more collection intervals bring nothing twice.
  std::this_thread::sleep_for(5s);
  auto samples = KernelSamples(*sim_);
  EXPECT_EQ(Hits(samples), (std::map<std::string, int>{{"type=ext4", 6}, {"type=oom", 5}}));
  agent_->Kill(SIGTERM, 30s);

  // Every pass reports every rule: one 0 for a rule without hits, else one 1 per hit. The
  // catastrophic rule (never a hit) marks the passes; passes that share a second are skipped.
  std::map<int64_t, std::map<std::string, std::pair<int, int>>> passes;  // ts -> tag -> (0s, 1s)
  for (const auto& s : samples) {
    ASSERT_TRUE(s.tags == "type=cata" || s.tags == "type=ext4" || s.tags == "type=oom") << s.tags;
    auto& [zeros, ones] = passes[s.timestamp][s.tags];
    (s.value == 0 ? zeros : ones)++;
  }
  int single = 0;
  for (const auto& [ts, tags] : passes) {
    SCOPED_TRACE(ts);
    if (tags.count("type=cata") == 0 || tags.at("type=cata").first != 1) continue;
    ++single;
    for (const auto& [tag, n] : tags) {
      SCOPED_TRACE(tag);
      EXPECT_TRUE((n.first == 1 && n.second == 0) || (n.first == 0 && n.second >= 1));
    }
    EXPECT_EQ(tags.size(), 3u);
  }
  EXPECT_GE(single, 3);
}

}  // namespace
