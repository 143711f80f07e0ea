// The agent binary's start-up with its name service: against a ZooKeeper that holds the
// transfer and heartbeat nodes, and with ZooKeeper unreachable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_config.h"
#include "tests/support/child_process.h"
#include "tests/support/zk_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One agent process in a scratch directory; killed by the destructor at the latest.
class AgentProcess {
 public:
  // Creates a fresh mkdtemp directory holding cfg.json and a host directory, which is exported as
  // AGENT_HOST_ROOT. cfg.json sets the ZooKeeper connect string, DEBUG logging and HTTP on a free
  // port. The agent binary then starts with that directory as its working directory and with
  // stdout and stderr redirected into it, so Stdout(), Stderr() and Log() all read files beneath
  // dir_.
  explicit AgentProcess(const std::string& zk) {
    char tmpl[] = "/tmp/agent-ns-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "host");
    // A free port for HTTP keeps this agent from colliding with any other listener on the machine.
    int port = ZkTestServer::FreePort();
    AgentConfig(dir_.string())
        .Str("zk", zk)
        .Str("log.loglevel", "DEBUG")
        .Bool("http.enabled", true).Int("http.listen_port", port)
        .Write(dir_ / "cfg.json");
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "-c", (dir_ / "cfg.json").string()}, (dir_ / "stdout").string(),
        (dir_ / "stderr").string(),
        ChildProcess::Options{.cwd = dir_.string(), .env = {{"AGENT_HOST_ROOT", (dir_ / "host").string()}}});
  }
  // Stops the child before deleting its directory, so it no longer writes into files being
  // removed. Removal errors are swallowed through the error_code overload.
  ~AgentProcess() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Waits until standard output shows the end of start-up (false when the process ended first).
  bool WaitStarted(std::chrono::seconds limit) {
    // The predicate also ends the wait when the child exits, so a crashed agent fails at once
    // instead of using up the whole limit. The trailing Running() check turns that early exit into
    // false.
    return WaitUntil([&] {
      return Stdout().find("[main] start agent success") != std::string::npos || !child_->Running();
    }, limit) && child_->Running();
  }
  // Called by the tests and again by the destructor, so it runs a second time on an already
  // stopped child.
  void Stop() { child_->Kill(SIGTERM, std::chrono::seconds(5)); }
  std::string Stdout() const { return ReadFileText(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFileText(dir_ / "stderr"); }
  std::string Log() const { return ReadDirText(dir_ / "log"); }

 private:
  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
};

// A macro rather than a function, so a failure points at the test's own line and prints the
// missing text.
#define EXPECT_CONTAINS(hay, needle) \
  EXPECT_NE((hay).find(needle), std::string::npos) << "missing: " << (needle)

TEST(AgentNameServiceTest, StartUpFetchesTransferAndHeartbeatNames) {
  auto s = ZkTestServer::Shared();
  ASSERT_TRUE(s) << s.error().text;
  ZkTestServer& zk = **s;
  // The shared server outlives each test, so /agent is cleared first. The two children created
  // next then make up the whole expected name lists.
  ASSERT_TRUE(zk.DeleteRecursive("/agent"));
  ASSERT_TRUE(zk.Create("/agent/transfer/t1", ZkTestServer::EncodeNameNode("127.0.0.1", 1)));
  ASSERT_TRUE(zk.Create("/agent/heartbeat/h1", ZkTestServer::EncodeNameNode("127.0.0.1", 2)));

  AgentProcess agent(zk.ConnectString());
  ASSERT_TRUE(agent.WaitStarted(180s)) << agent.Stdout() << agent.Stderr();
  // Stopped before the log is read, so nothing is appended while it is searched.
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
  // The dump lists heartbeatns before transferns, each with its node's ip:port.
  EXPECT_CONTAINS(log, "[DEBUG][update_names]name container info: {heartbeatns:[127.0.0.1:2] "
                       "transferns:[127.0.0.1:1]}");
  EXPECT_EQ(log.find("[update_names]fetch zkName err"), std::string::npos);
  // The client's own lines never reach standard output.
  EXPECT_EQ(agent.Stdout().find("ZOO_"), std::string::npos);
}

TEST(AgentNameServiceTest, UnreachableZooKeeperIsRetriedAndStartUpGoesOn) {
  // Nothing listens on a port just found free, so it stands for an unreachable ZooKeeper.
  std::string zk = "127.0.0.1:" + std::to_string(ZkTestServer::FreePort());
  AgentProcess agent(zk);
  // Three names are not configured here (no gray): 2 names x 3 attempts, each about 2 s.
  ASSERT_TRUE(agent.WaitStarted(180s)) << agent.Stdout() << agent.Stderr();
  agent.Stop();
  std::string log = agent.Log();
  std::string list = "[\"[" + zk + "]\"]";
  EXPECT_CONTAINS(log, "[ERROR]connect zk server:" + list + " failed:");
  EXPECT_CONTAINS(log, "[ERROR]get zk instance error connect zk server" + list + " failed");
  // The retries are numbered 1 to 3 in the log, and each one repeats the connect failure.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_CONTAINS(log, "[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                             std::to_string(n) + ", err :connect zk server" + list + " failed");
  }
  // After the retries, the failure is logged once more with the short and full name. transferns is
  // matched in full; heartbeatns is matched only by its names.
  EXPECT_CONTAINS(log, "[ERROR][update_names]fetch zkName err,  zk_servers:" + zk +
                           ", short_name:transferns, full_name:/agent/transfer, err:connect zk "
                           "server" + list + " failed");
  EXPECT_CONTAINS(log, "short_name:heartbeatns, full_name:/agent/heartbeat");
  EXPECT_EQ(agent.Stdout().find("ZOO_"), std::string::npos);
}

}  // namespace
