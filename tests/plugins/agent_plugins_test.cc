// The agent binary with plugins handed out by the upstream simulator (found through a real
// ZooKeeper) and scripts served over HTTP on loopback: samples arrive upstream, a bad digest
// never runs, a plugin over its limit dies with its children, a dropped plugin stops and its
// file goes, and a plugin printing garbage or 100 MB does not hurt the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "common/md5.h"
#include "support/agent_config.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/sim_record.h"
#include "support/temp_dir.h"
#include "tests/support/zk_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts overlapping hits too, since each search restarts one byte after the previous hit; 'aaa'
// holds 'aa' twice.
size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Signal 0 only probes. ESRCH means no such process, whereas EPERM would mean the process still
// exists.
bool PidGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of pid that are zombies.
int Zombies(pid_t parent) {
  // Reads the fields that follow the last ')' in /proc/<pid>/stat, because the command name inside
  // the parentheses may itself hold spaces or ')'. The next two fields are the state and the
  // parent pid. Entries that are not processes, or that vanish, read as too short and are skipped.
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = ReadFileText(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state == 'Z') ++n;
  }
  return n;
}

class AgentPluginsTest : public ::testing::Test {
 protected:
  // Resets the test tree on the shared ZooKeeper. It then routes /s/<name> to scripts_, answering
  // 404 for names not in the map. The map is read on every request.
  void SetUp() override {
    auto s = ZkTestServer::Shared();
    ASSERT_TRUE(s) << s.error().text;
    zk_ = *s;
    ASSERT_TRUE(zk_->DeleteRecursive("/plugins-e2e"));
    ASSERT_TRUE(zk_->Create("/plugins-e2e/heartbeat", ""));
    ASSERT_TRUE(zk_->Create("/plugins-e2e/transfer", ""));
    fs::create_directories(dir_ / "host");
    record_ = dir_ / "record.jsonl";
    http_.server().Get("/s/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = scripts_.find(req.matches[1]);
      if (it == scripts_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
  }

  // One MonitorItem entry with ReportType 0, whose download prefix points at the loopback server's
  // /s/ path.
  std::string ItemJson(const std::string& name, const std::string& md5, const std::string& metric,
                       int freq, int timeout) {
    return Sprintf(R"({"Frequency":%d,"ScriptName":"%s","ScriptMD5":"%s","MetricName":"%s",)"
                   R"("ReportType":0,"ScriptTimeout":%d,"DownloadDomainName":"%s"})",
                   freq, name, md5, metric, timeout, http_.Url("/s/"));
  }
  // Writes a temporary file and renames it over items.json, so the simulator never reads a
  // half-written list.
  void WriteItems(const std::vector<std::string>& items) {
    std::string body = "{\"MonitorItems\":[";
    for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    body += "],\"MonitorPorts\":[22]}";
    std::ofstream(dir_ / "items.tmp") << body;
    fs::rename(dir_ / "items.tmp", dir_ / "items.json");
  }

  // The simulator serves items.json and records every call to record_. It also registers itself
  // under both test nodes, so the agent reaches it through ZooKeeper.
  std::unique_ptr<ChildProcess> StartSim(int port) {
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/upstream-sim";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "--port", std::to_string(port), "--record", record_,
                                 "--items", dir_ / "items.json", "--zk", zk_->ConnectString(),
                                 "--register", "/plugins-e2e/heartbeat,/plugins-e2e/transfer"},
        dir_ / "sim.out", dir_ / "sim.err", ChildProcess::Options{.cwd = dir_.path(), .env = {}});
  }

  std::unique_ptr<ChildProcess> StartAgent() {
    AgentConfig(dir_.path())
        .Str("zk", zk_->ConnectString())
        .Str("heartbeat.ns", "/plugins-e2e/heartbeat").Bool("heartbeat.enabled", true)
        .Int("heartbeat.interval", 1)
        .Str("transfer.ns", "/plugins-e2e/transfer").Bool("transfer.enabled", true)
        .Str("transfer.token", "tok1234567")
        .Int("http.listen_port", ZkTestServer::FreePort())
        .Write(dir_ / "cfg.json");
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "-c", dir_ / "cfg.json"}, dir_ / "agent.out",
        dir_ / "agent.err",
        ChildProcess::Options{.cwd = dir_.path(),
                              .env = {{"AGENT_HOST_ROOT", dir_ / "host"}, {"no_proxy", "127.0.0.1"}}});
  }

  // Update requests received so far (one JSON line each).
  std::vector<std::string> Updates() { return SimCalls(ReadFileText(record_), "Update"); }
  // Sums the hits across every recorded Update line, so a needle seen in several batches counts
  // once per hit.
  size_t UpdatesWith(const std::string& needle) {
    size_t n = 0;
    for (const auto& u : Updates()) n += CountOf(u, needle);
    return n;
  }

  std::string Diagnostics() {
    return "agent stdout:\n" + ReadFileText(dir_ / "agent.out") + "\nagent stderr:\n" +
           ReadFileText(dir_ / "agent.err") + "\nagent log:\n" + ReadDirText(dir_ / "log") +
           "\nsim stderr:\n" + ReadFileText(dir_ / "sim.err");
  }

  ZkTestServer* zk_ = nullptr;
  TempDir dir_;
  std::string record_;
  std::map<std::string, std::string> scripts_;  // set before the server starts
  LoopbackHttp http_;
};

TEST_F(AgentPluginsTest, PluginsRunVerifiedTimeLimitedAndFollowTheServer) {
  std::string marker = dir_ / "bad-ran";
  std::string gc_pid = dir_ / "grandchild.pid";
  scripts_["good.sh"] =
      "#!/bin/sh\necho '[{\"Metric\":\"x\",\"Value\":42,\"Tags\":\"k=v\"}]'\n";
  scripts_["bad.sh"] = "#!/bin/sh\ntouch " + marker + "\necho '[]'\n";
  scripts_["slow.sh"] = "#!/bin/sh\nsleep 300 &\necho $! > " + gc_pid + "\nsleep 300\n";
  scripts_["garbage.sh"] = "#!/bin/sh\nhead -c 3000 /dev/urandom\n";
  scripts_["huge.sh"] = "#!/bin/sh\nhead -c 100000000 /dev/zero\n";
  // All scripts are in the map before the server starts, as the field requires; a positive port
  // means it is listening.
  ASSERT_GT(http_.Start(), 0);

  // Every item except bad.sh carries its real digest; bad.sh is given the digest of other text, so
  // its download fails verification. slow.sh runs every 3 s with a 1 s limit against sleep 300, so
  // it always overruns.
  std::vector<std::string> items = {
      ItemJson("good.sh", Md5Hex(scripts_["good.sh"]), "plug.good", 1, 5),
      ItemJson("bad.sh", Md5Hex("something else"), "plug.bad", 1, 5),
      ItemJson("slow.sh", Md5Hex(scripts_["slow.sh"]), "plug.slow", 3, 1),
      ItemJson("garbage.sh", Md5Hex(scripts_["garbage.sh"]), "plug.garbage", 1, 5),
      ItemJson("huge.sh", Md5Hex(scripts_["huge.sh"]), "plug.huge", 1, 5),
  };
  WriteItems(items);
  int port = ZkTestServer::FreePort();
  auto sim = StartSim(port);
  // The agent starts only after the simulator reports 'listening on', so its first lookups find a
  // live upstream.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileText(dir_ / "sim.out").find("listening on") != std::string::npos;
  }));
  auto agent = StartAgent();

  // A good plugin's sample arrives stamped, with the time-out sample of value 1.
  ASSERT_TRUE(WaitUntil([&] { return UpdatesWith(R"("Metric":"plug.good")") > 0; }, 120s))
      << Diagnostics();
  std::string good;
  for (const auto& u : Updates()) {
    if (u.find(R"("Metric":"plug.good")") != std::string::npos) good = u;
  }
  EXPECT_NE(good.find(R"("Metric":"plug.good","Endpoint":"127.0.0.1","Tags":"k=v","Value":42)"),
            std::string::npos)
      << good;
  EXPECT_NE(good.find(R"("Frequency":1)"), std::string::npos) << good;
  EXPECT_NE(good.find(R"("Metric":"sys.host.plugin.timeout","Endpoint":"127.0.0.1",)"
                      R"("Tags":"plugin=plug.good","Value":1)"),
            std::string::npos)
      << good;

  // The plugin over its limit is killed with its child, and its time-out sample (0) arrives.
  ASSERT_TRUE(WaitUntil([&] {
    // Either form counts as arrival. The loop below then requires Timestamp to follow the tag
    // directly in every slow sample.
    return UpdatesWith(R"("Tags":"plugin=plug.slow","Timestamp")") > 0 ||
           UpdatesWith(R"("Tags":"plugin=plug.slow")") > 0;
  }, 60s)) << Diagnostics();
  for (const auto& u : Updates()) {
    if (u.find("plugin=plug.slow") == std::string::npos) continue;
    EXPECT_NE(u.find(R"("Tags":"plugin=plug.slow","Timestamp")"), std::string::npos) << u;
  }
  // The pid file shows that slow.sh got far enough to start its background sleep before it was
  // killed.
  ASSERT_TRUE(fs::exists(gc_pid));
  pid_t gc = std::stoi(ReadFileText(gc_pid));
  EXPECT_TRUE(WaitUntil([&] { return PidGone(gc); }, 10s)) << "grandchild " << gc << " alive";

  // The plugin whose download does not match its digest never ran; nothing of it is installed.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir_ / "plugin/bad.sh"));
  // Output that cannot be decoded, whether random bytes or 100 MB of zeros, sends no time-out
  // sample at all.
  EXPECT_EQ(UpdatesWith("plugin=plug.garbage"), 0u);
  EXPECT_EQ(UpdatesWith("plugin=plug.huge"), 0u);

  // The server drops the good plugin: it stops running and its file is deleted.
  items.erase(items.begin());
  WriteItems(items);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(dir_ / "plugin/good.sh"); }, 30s))
      << Diagnostics();
  std::this_thread::sleep_for(1500ms);  // a run already under way may still report
  size_t after = UpdatesWith(R"("Metric":"plug.good")");
  // At a one-second frequency, three more seconds would add good samples if the plugin were still
  // scheduled.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(UpdatesWith(R"("Metric":"plug.good")"), after);

  // The agent lives on and leaves no zombie behind.
  EXPECT_TRUE(agent->Running()) << Diagnostics();
  // Counts the agent's direct children in state Z, which would be plugin runs left unreaped.
  EXPECT_EQ(Zombies(agent->pid()), 0);
  std::string log = ReadDirText(dir_ / "log");
  EXPECT_NE(log.find("exec plugin:"), std::string::npos);
  EXPECT_NE(log.find("timeout, killed"), std::string::npos);
  // 4194304 is 4 × 1024 × 1024, the output cap that huge.sh passes.
  EXPECT_NE(log.find("stdout exceeds 4194304 bytes"), std::string::npos);
  agent->Kill(SIGTERM);
}

}  // namespace
