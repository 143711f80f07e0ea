// The agent binary's start-up with its name service: against a ZooKeeper that holds the
// transfer and heartbeat nodes, and with ZooKeeper unreachable.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/zk_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file under dir, concatenated.
std::string ReadDir(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out += ReadAll(e.path());
  }
  return out;
}

// One agent process in a scratch directory; killed by the destructor at the latest.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& zk) {
    char tmpl[] = "/tmp/agent-ns-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "host");
    int port = ZkTestServer::FreePort();
    std::ofstream cfg(dir_ / "cfg.json");
    cfg << R"({
  "ip": "127.0.0.1",
  "zk": ")" << zk << R"(",
  "plugin": { "dir": ")" << (dir_ / "plugin").string() << R"(", "wget": "" },
  "heartbeat": { "addr": "", "ns": "/agent/heartbeat", "enabled": false, "interval": 60,
                 "timeout": 5, "alive_interval": 60 },
  "transfer": { "addr": "", "ns": "/agent/transfer", "gray": "", "enabled": false,
                "interval": 60, "timeout": 5, "token": "t" },
  "interval": { "cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60 },
  "log": { "logdir": ")" << (dir_ / "log").string() << R"(", "logprefix": "agent",
           "logsuffix": ".log", "logsize": 50, "logtotalsize": 500, "loglevel": "DEBUG",
           "logretention": 604800 },
  "limit": { "cpu_disable": true, "memory_disable": true, "cpu": 0.5, "memory": 200 },
  "collector": { "ifaceprefix": ["eth"] },
  "http": { "enabled": true, "listen_port": )" << port << R"( },
  "package": { "size": 1000, "frequency": 10, "queuelen": 1000 },
  "resend": { "enabled": false, "splittime": 300, "retentiontime": 86400,
              "datadir": ")" << (dir_ / "resend").string() << R"(",
              "datadirgray": ")" << (dir_ / "resend_gray").string() << R"(" }
})";
    cfg.close();
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
    std::string conf = (dir_ / "cfg.json").string();
    std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    std::string host = (dir_ / "host").string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (chdir(dir_.c_str()) != 0) _exit(1);
      setenv("AGENT_HOST_ROOT", host.c_str(), 1);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~AgentProcess() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Waits until standard output shows the end of start-up (or the process ended).
  bool WaitStarted(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Stdout().find("[main] start agent success") != std::string::npos) return true;
      int status;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Stdout() const { return ReadAll(dir_ / "stdout"); }
  std::string Stderr() const { return ReadAll(dir_ / "stderr"); }
  std::string Log() const { return ReadDir(dir_ / "log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

#define EXPECT_CONTAINS(hay, needle) \
  EXPECT_NE((hay).find(needle), std::string::npos) << "missing: " << (needle)

TEST(AgentNameServiceTest, StartUpFetchesTransferAndHeartbeatNames) {
  auto s = ZkTestServer::Shared();
  ASSERT_TRUE(s) << s.error().text;
  ZkTestServer& zk = **s;
  ASSERT_TRUE(zk.DeleteRecursive("/agent"));
  ASSERT_TRUE(zk.Create("/agent/transfer/t1", ZkTestServer::EncodeNameNode("127.0.0.1", 1)));
  ASSERT_TRUE(zk.Create("/agent/heartbeat/h1", ZkTestServer::EncodeNameNode("127.0.0.1", 2)));

  AgentProcess agent(zk.ConnectString());
  ASSERT_TRUE(agent.WaitStarted(180s)) << agent.Stdout() << agent.Stderr();
  agent.Stop();
  std::string log = agent.Log();
  std::string cs = zk.ConnectString();
  EXPECT_CONTAINS(log, "[INFO][NameContainer][FetchZkName] fetch name info from zk, shortname: "
                       "transferns, fullname: /agent/transfer, connstr: " + cs);
  EXPECT_CONTAINS(log, "[INFO][NameContainer][FetchZkName] get children /agent/transfer "
                       "instance success, children :[t1]");
  EXPECT_CONTAINS(log, "[INFO][NameContainer][FetchZkName] fetch name info from zk, shortname: "
                       "heartbeatns, fullname: /agent/heartbeat, connstr: " + cs);
  EXPECT_CONTAINS(log, "[INFO][NameContainer][FetchZkName] get children /agent/heartbeat "
                       "instance success, children :[h1]");
  EXPECT_CONTAINS(log, "[DEBUG][update_names]name container info: {heartbeatns:[127.0.0.1:2] "
                       "transferns:[127.0.0.1:1]}");
  EXPECT_EQ(log.find("[update_names]fetch zkName err"), std::string::npos);
  // The client's own lines never reach standard output.
  EXPECT_EQ(agent.Stdout().find("ZOO_"), std::string::npos);
}

TEST(AgentNameServiceTest, UnreachableZooKeeperIsRetriedAndStartUpGoesOn) {
  std::string zk = "127.0.0.1:" + std::to_string(ZkTestServer::FreePort());
  AgentProcess agent(zk);
  // Three names are not configured here (no gray): 2 names x 3 attempts, each about 2 s.
  ASSERT_TRUE(agent.WaitStarted(180s)) << agent.Stdout() << agent.Stderr();
  agent.Stop();
  std::string log = agent.Log();
  std::string list = "[\"[" + zk + "]\"]";
  EXPECT_CONTAINS(log, "[ERROR]connect zk server:" + list + " failed:");
  EXPECT_CONTAINS(log, "[ERROR]get zk instance error connect zk server" + list + " failed");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_CONTAINS(log, "[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                             std::to_string(n) + ", err :connect zk server" + list + " failed");
  }
  EXPECT_CONTAINS(log, "[ERROR][update_names]fetch zkName err,  zk_servers:" + zk +
                           ", short_name:transferns, full_name:/agent/transfer, err:connect zk "
                           "server" + list + " failed");
  EXPECT_CONTAINS(log, "short_name:heartbeatns, full_name:/agent/heartbeat");
  EXPECT_EQ(agent.Stdout().find("ZOO_"), std::string::npos);
}

}  // namespace
