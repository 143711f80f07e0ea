// The heartbeat client against the upstream simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "grpc/heartbeat.h"
#include "grpc/pool.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "support/json_view.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "upstream_sim.h"

namespace {

// Fixture for the heartbeat calls against an in-process upstream simulator that serves the items
// and kernel-log files written in SetUp; the tests call the free functions MinePlugins,
// MineHeartbeatAlive, MineKernelLogKeywords and ReportVersion, which reach the simulator through
// the shared heartbeat pool.
class HeartbeatTest : public ::testing::Test {
 protected:
  // The files go to disk before the simulator starts, and the "heartbeatns" endpoint list names
  // only the simulator, so every heartbeat call in these tests resolves to it.
  void SetUp() override {
    UpstreamSimOptions o;
    o.items_file = dir_ / "items.json";
    o.klog_file = dir_ / "klog.json";
    // One monitor item (Id 7), one process and two ports; FourCalls checks these values and
    // LogLines expects them back in this field order.
    std::ofstream(o.items_file) << R"({"MonitorItems":[{"Id":7,"Frequency":30,)"
                                   R"("ScriptName":"disk.sh","ScriptMD5":"abc",)"
                                   R"("MetricName":"disk.x","ReportType":1,"ModifyTime":5,)"
                                   R"("ScriptTimeout":10,"DownloadDomainName":"d.example"}],)"
                                   R"("MonitorProcesses":[{"ProcessName":"nginx","ProcessType":1}],)"
                                   R"("MonitorPorts":[80,443]})";
    std::ofstream(o.klog_file) << R"({"KlogConfs":[{"Id":1,"Name":"oom","Content":"Out of memory",)"
                                  R"("ModifyTime":9,"ShortName":"oom"}]})";
    sim_ = std::make_unique<UpstreamSim>(o);
    ASSERT_TRUE(sim_->Start().ok());
    SetEndpoints("heartbeatns", {sim_->Address()});
    InstallConfig(cfg_);
  }
  // HbsGrpcCache() is process-wide, so it is emptied after each test; otherwise a connection from
  // an earlier test would change the per-address counts checked here.
  void TearDown() override { ClearPool(HbsGrpcCache()); }
  TempDir dir_;
  TestConfig cfg_;
  std::unique_ptr<UpstreamSim> sim_;
};

// A broken items file is an error answer, never a half-filled list.
TEST_F(HeartbeatTest, BrokenItemsFileFailsTheCall) {
  // Four broken shapes: a string where a number is expected, a non-number inside the port list, an
  // array at the top level, and truncated JSON.
  for (const char* text : {R"({"MonitorItems":[{"Id":"seven"}]})", R"({"MonitorPorts":[80,"x"]})",
                           R"([1,2])", "{"}) {
    // The temporary stream is flushed and closed at the end of the statement, so the simulator
    // sees the whole new text before the call.
    std::ofstream(dir_ / "items.json") << text;
    auto items = MinePlugins("10.9.9.9");
    EXPECT_FALSE(items.ok()) << text;
  }
}

TEST_F(HeartbeatTest, FourCalls) {
  auto items = MinePlugins("10.9.9.9");
  ASSERT_TRUE(items.ok()) << items.error().text;
  ASSERT_EQ(items->MonitorItems.size(), 1u);
  EXPECT_EQ(items->MonitorItems[0].ScriptName, "disk.sh");
  EXPECT_EQ(items->MonitorItems[0].DownloadDomainName, "d.example");
  EXPECT_EQ(items->MonitorProcesses[0].ProcessName, "nginx");
  EXPECT_EQ(items->MonitorPorts.size(), 2u);

  auto alive = MineHeartbeatAlive(5, "10.1.2.3");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->Count, 5);
  EXPECT_EQ(alive->Ip, "10.1.2.3");

  auto klog = MineKernelLogKeywords("10.1.2.3");
  ASSERT_TRUE(klog.ok());
  ASSERT_EQ(klog->KlogConfs.size(), 1u);
  EXPECT_EQ(klog->KlogConfs[0].Content, "Out of memory");

  ASSERT_TRUE(ReportVersion("10.1.2.3", "2.4.8").ok());

  JsonDoc p;
  // Each method must have been recorded exactly once; on a miss this returns "{}" so the parse
  // below still has a document to read.
  auto rec = [&](const std::string& method) {
    auto r = sim_->Records(method);
    EXPECT_EQ(r.size(), 1u) << method;
    return r.empty() ? std::string("{}") : r[0];
  };
  std::string items_rec = rec("MonitorItems");
  JsonView e = p.Parse(items_rec);
  EXPECT_EQ(std::string_view(e["Ip"]), "10.9.9.9");
  std::string alive_rec = rec("HeartbeatAlive");
  e = p.Parse(alive_rec);
  EXPECT_EQ(int64_t(e["Count"]), 5);
  EXPECT_GT(int64_t(e["TimeStamp"]), 1600000000);
  // Only the length is checked here, not the characters.
  EXPECT_EQ(std::string_view(e["SessionId"]).size(), 36u);
  std::string version_rec = rec("ReportVersion");
  e = p.Parse(version_rec);
  EXPECT_EQ(std::string_view(e["Version"]), "2.4.8");
  // Called only for its one-record check.
  rec("KernelLogConf");

  // One connection, created once and reused by all four calls.
  EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{sim_->Address(), 1}}));
  // The exported gauge must agree with the atomic creation counter.
  EXPECT_EQ(HbsConnCreateNums().Find({"HbsCreate"})->Get(),
            static_cast<double>(HbsCreateGrpcConnections.load()));
}

// The log lines of the four calls: each request and answer in its JSON form, each failure.
TEST_F(HeartbeatTest, LogLines) {
  TempDir logdir;
  // DEBUG level is needed: the request lines and the ReportVersion response line are logged at
  // DEBUG.
  ASSERT_TRUE(TryInitLogger(logdir.path(), "agent", ".log", 50, "DEBUG").ok());
  ASSERT_TRUE(MinePlugins("10.9.9.9").ok());
  ASSERT_TRUE(MineHeartbeatAlive(5, "10.1.2.3").ok());
  ASSERT_TRUE(MineKernelLogKeywords("10.1.2.3").ok());
  ASSERT_TRUE(ReportVersion("10.1.2.3", "2.4.8").ok());
  // The second batch of calls runs with the simulator answering errors, which produces the four
  // ERROR lines expected below.
  sim_->SetFailing(true);
  EXPECT_FALSE(MinePlugins("10.9.9.9").ok());
  EXPECT_FALSE(MineHeartbeatAlive(6, "10.1.2.3").ok());
  EXPECT_FALSE(MineKernelLogKeywords("10.1.2.3").ok());
  EXPECT_FALSE(ReportVersion("10.1.2.3", "2.4.8").ok());
  sim_->SetFailing(false);
  // The log file is read only after the flush succeeds, so lines still being written are not
  // missed.
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(2)));
  std::stringstream text;
  text << std::ifstream(LoggerCurrentFile()).rdbuf();
  const std::string log = text.str();

  JsonDoc p;
  // Returns a string field as is, or a number as decimal text; session ids and timestamps are
  // created per call, so they are read back from the simulator's records.
  auto field = [&](const std::string& method, const char* key) {
    JsonView e = p.Parse(sim_->Records(method).at(0));
    return e[key].str() ? std::string(*e[key].str()) : std::to_string(int64_t(e[key]));
  };
  const std::string hbs = sim_->Address();
  const std::string items_sid = field("MonitorItems", "SessionId");
  const std::string alive_sid = field("HeartbeatAlive", "SessionId");
  const std::string klog_sid = field("KernelLogConf", "SessionId");
  const std::string version_sid = field("ReportVersion", "SessionId");
  // Each entry is a substring: the MineHeartbeatAlive response stops before its timestamp value
  // and the error lines stop at "rpc error: ", leaving the varying tails unchecked.
  const std::string lines[] = {
      "[DEBUG][grpc][MinePlugins] request to hbs " + hbs +
          R"(,body: {"Ip":"10.9.9.9","SessionId":")" + items_sid + R"("})",
      "[INFO][grpc][MinePlugins] response from hbs " + hbs +
          R"(,body: {"MonitorItems":[{"Id":7,"Frequency":30,"ScriptName":"disk.sh",)"
          R"("ScriptMD5":"abc","MetricName":"disk.x","ReportType":1,"ModifyTime":5,)"
          R"("ScriptTimeout":10,"DownloadDomainName":"d.example"}],)"
          R"("MonitorProcesses":[{"ProcessName":"nginx","ProcessType":1}],)"
          R"("MonitorPorts":[80,443],"SessionId":")" + items_sid + R"("})",
      "[DEBUG][grpc][MineHeartbeatAlive] request to hbs " + hbs +
          R"(,body: {"Ip":"10.1.2.3","SessionId":")" + alive_sid + R"(","TimeStamp":)" +
          field("HeartbeatAlive", "TimeStamp") + R"(,"Count":5})",
      "[INFO][grpc][MineHeartbeatAlive] response from hbs " + hbs +
          R"(,body: {"Ip":"10.1.2.3","Count":5,"TimeStamp":)",
      "[DEBUG][grpc][MineKernelLogKeywords] request to hbs " + hbs +
          R"(,body: {"Ip":"10.1.2.3","SessionId":")" + klog_sid + R"(","TimeStamp":)" +
          field("KernelLogConf", "TimeStamp") + "}",
      "[INFO][grpc][MineKernelLogKeywords] response from hbs " + hbs +
          R"(,body: {"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"}],)"
          R"("SessionId":")" + klog_sid + R"("})",
      "[DEBUG][grpc][ReportVersion] request to hbs " + hbs +
          R"(,body: {"Ip":"10.1.2.3","Version":"2.4.8","SessionId":")" + version_sid + R"("})",
      "[DEBUG][grpc][ReportVersion] response from hbs " + hbs + R"(,body: {"SessionId":")" +
          version_sid + R"("})",
      "[ERROR][grpc][MinePlugins] sync my plugins from hbs " + hbs + " failed: rpc error: ",
      "[ERROR][grpc][MineHeartbeatAlive]get response from hbs " + hbs + " failed: rpc error: ",
      "[ERROR][grpc][MineKernelLogKeywords] get response from hbs " + hbs + " failed: rpc error: ",
      "[ERROR][grpc][ReportVersion] failed: rpc error: ",
  };
  // On a miss the whole log is printed to show what was written instead.
  for (const auto& line : lines) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(HeartbeatTest, FailureKeepsThePoolAndZeroTimeoutFails) {
  ASSERT_TRUE(MineHeartbeatAlive(1, "10.1.2.3").ok());
  sim_->SetFailing(true);
  EXPECT_FALSE(MineHeartbeatAlive(2, "10.1.2.3").ok());
  EXPECT_FALSE(ReportVersion("10.1.2.3", "2.4.8").ok());
  // Failed calls leave the pool alone: the one idle connection to the simulator is still there.
  EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{sim_->Address(), 1}}));
  sim_->SetFailing(false);
  // A heartbeat timeout of 0 makes the next call fail with Errc::kTimeout even though the
  // simulator answers again.
  cfg_.heartbeat_timeout = 0;
  InstallConfig(cfg_);
  auto r = MinePlugins("10.1.2.3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kTimeout);
  // With no heartbeat endpoints no address can be chosen, so the call fails.
  SetEndpoints("heartbeatns", {});
  EXPECT_FALSE(MineKernelLogKeywords("10.1.2.3").ok());
}

}  // namespace
