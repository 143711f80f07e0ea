// The agent binary against the upstream simulator found through a real ZooKeeper: version
// report, alive signals, and both surviving an outage of the upstream.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "grpc/pool.h"
#include "support/agent_config.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/sim_record.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "tests/support/zk_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class AgentUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ZkTestServer::Shared();
    ASSERT_TRUE(s) << s.error().text;
    zk_ = *s;
    ASSERT_TRUE(zk_->DeleteRecursive("/upstream"));
    // The service nodes exist (empty) before any instance registers, so the agent watches them.
    ASSERT_TRUE(zk_->Create("/upstream/heartbeat", ""));
    ASSERT_TRUE(zk_->Create("/upstream/transfer", ""));
    fs::create_directories(dir_ / "host");
    record_ = dir_ / "record.jsonl";
  }

  std::unique_ptr<ChildProcess> StartSim(int port) {
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/upstream-sim";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "--port", std::to_string(port), "--record", record_,
                                 "--zk", zk_->ConnectString(), "--register",
                                 "/upstream/heartbeat,/upstream/transfer"},
        dir_ / "sim.out", dir_ / "sim.err", ChildProcess::Options{.cwd = dir_.path(), .env = {}});
  }

  std::unique_ptr<ChildProcess> StartAgent() {
    AgentConfig(dir_.path())
        .Str("zk", zk_->ConnectString())
        .Str("heartbeat.ns", "/upstream/heartbeat").Bool("heartbeat.enabled", true)
        .Int("heartbeat.alive_interval", 1)
        .Str("transfer.ns", "/upstream/transfer").Str("transfer.token", "tok1234567")
        .Str("log.loglevel", "DEBUG")
        .Int("http.listen_port", ZkTestServer::FreePort())
        .Write(dir_ / "cfg.json");
    std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/agent";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{bin, "-c", dir_ / "cfg.json"}, dir_ / "agent.out", dir_ / "agent.err",
        ChildProcess::Options{.cwd = dir_.path(), .env = {{"AGENT_HOST_ROOT", dir_ / "host"}}});
  }

  // Received requests of one method, as (receive time ms, JSON line).
  std::vector<std::pair<int64_t, std::string>> Received(const std::string& method) {
    std::vector<std::pair<int64_t, std::string>> out;
    JsonDoc p;
    for (std::string& line : SimCalls(ReadFileText(record_), method)) {
      out.emplace_back(int64_t(p.Parse(line)["RecvTimeMs"]), std::move(line));
    }
    return out;
  }

  std::vector<int64_t> AliveCounts() {
    std::vector<int64_t> out;
    JsonDoc p;
    for (const auto& [t, line] : Received("HeartbeatAlive")) {
      JsonView e = p.Parse(line);
      out.push_back(int64_t(e["Count"]));
    }
    return out;
  }

  std::string Diagnostics() {
    return "agent stdout:\n" + ReadFileText(dir_ / "agent.out") + "\nagent stderr:\n" +
           ReadFileText(dir_ / "agent.err") + "\nsim stderr:\n" + ReadFileText(dir_ / "sim.err");
  }

  ZkTestServer* zk_ = nullptr;
  TempDir dir_;
  std::string record_;
};

TEST_F(AgentUpstreamTest, ReportsVersionAndAliveAndSurvivesAnOutage) {
  int port = ZkTestServer::FreePort();
  auto sim = StartSim(port);
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(dir_ / "sim.out").find("listening on") !=
                                   std::string::npos; }))
      << Diagnostics();

  int64_t t0 = NowMs();
  auto agent = StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return !Received("ReportVersion").empty(); }, 120s))
      << Diagnostics();
  auto version = Received("ReportVersion");
  EXPECT_NE(version[0].second.find(R"("Version":"2.4.8")"), std::string::npos);
  EXPECT_NE(version[0].second.find(R"("Ip":"127.0.0.1")"), std::string::npos);
  std::printf("first version report %lld ms after the agent was spawned\n",
              static_cast<long long>(version[0].first - t0));

  ASSERT_TRUE(WaitUntil([&] { return AliveCounts().size() >= 3; }, 60s)) << Diagnostics();
  auto counts = AliveCounts();
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int64_t>(i + 1));

  // Outage: the simulator dies (its ZooKeeper registration lingers until its session expires).
  sim->Kill(SIGKILL);
  std::string log_before = ReadDirText(dir_ / "log");
  ASSERT_TRUE(WaitUntil([&] {
    return CountOf(ReadDirText(dir_ / "log"), "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed") >= 2;
  }, 60s)) << Diagnostics();
  size_t before = AliveCounts().size();
  sim = StartSim(port);
  int64_t back = NowMs();
  ASSERT_TRUE(WaitUntil([&] { return AliveCounts().size() > before; }, 60s)) << Diagnostics();
  auto after = Received("HeartbeatAlive");
  std::printf("alive signals reached the restarted simulator %lld ms after its start\n",
              static_cast<long long>(after[before].first - back));
  counts = AliveCounts();
  // The count advanced through the failed signals.
  EXPECT_GT(counts.back(), static_cast<int64_t>(before) + 1);
  EXPECT_TRUE(agent->Running());
  // A stop signal before the end of start-up keeps its default action: wait for the end.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(dir_ / "agent.out").find("start agent success") != std::string::npos; }, 60s));
  std::this_thread::sleep_for(300ms);  // the last start-up steps after that line
  EXPECT_EQ(agent->Kill(SIGTERM), 0);
  EXPECT_EQ(sim->Kill(SIGTERM), 0);
}

TEST_F(AgentUpstreamTest, VersionReportRetriesWithBackOffUntilTheServerAnswers) {
  auto agent = StartAgent();
  auto failures = [&] { return CountOf(ReadDirText(dir_ / "log"), "[grpc][ReportVersion] connect to hbs failed"); };
  ASSERT_TRUE(WaitUntil([&] { return failures() >= 1; }, 120s)) << Diagnostics();
  // The report is retried with a jittered back-off (1 s doubling to 60 s); while no heartbeat
  // service is known the repeats of its two error lines are held back and counted instead of
  // logged each time.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(failures(), 1u);
  EXPECT_LE(CountOf(ReadDirText(dir_ / "log"), "[grpc][GetOneHbsConn] get service addr failed"), 1u);
  EXPECT_LE(CountOf(ReadDirText(dir_ / "log"), "[grpc][GetOneHbsConn] get hbs addr from hash ring failed"), 1u);
  EXPECT_TRUE(Received("ReportVersion").empty());
  auto sim = StartSim(0);
  ASSERT_TRUE(WaitUntil([&] { return Received("ReportVersion").size() == 1; }, 60s))
      << Diagnostics();
  EXPECT_TRUE(agent->Running());
  // A stop signal before the end of start-up keeps its default action: wait for the end.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(dir_ / "agent.out").find("start agent success") != std::string::npos; }, 60s));
  std::this_thread::sleep_for(300ms);  // the last start-up steps after that line
  EXPECT_EQ(agent->Kill(SIGTERM), 0);
}

TEST(UpstreamSimZk, RegistersUnderEveryPath) {
  auto s = ZkTestServer::Shared();
  ASSERT_TRUE(s) << s.error().text;
  ZkTestServer& zk = **s;
  ASSERT_TRUE(zk.DeleteRecursive("/simreg"));
  TempDir dir;
  std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/upstream-sim";
  ChildProcess sim({bin, "--port", "0", "--zk", zk.ConnectString(), "--register", "/simreg/a/b,/simreg/c"},
                   dir / "out", dir / "err", ChildProcess::Options{.cwd = dir.path(), .env = {}});
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(dir / "out").find("listening on") != std::string::npos; }))
      << ReadFileText(dir / "err");
  std::string addr = ReadFileText(dir / "out").substr(std::string("listening on ").size());
  addr.pop_back();
  for (const char* path : {"/simreg/a/b", "/simreg/c"}) {
    SCOPED_TRACE(path);
    auto kids = zk.Children(path);
    ASSERT_TRUE(kids.ok()) << kids.error().text;
    EXPECT_EQ(*kids, std::vector<std::string>{addr});
  }
  EXPECT_EQ(sim.Kill(SIGTERM), 0);
  // The ephemeral nodes go with the session.
  auto kids = zk.Children("/simreg/c");
  ASSERT_TRUE(kids.ok());
  EXPECT_TRUE(kids->empty());
}

}  // namespace
