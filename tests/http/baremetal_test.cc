// The bare-metal routes end to end against the upstream simulator over loopback: what arrives
// upstream under which name, every answer shape and code, the log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "grpc/pool.h"
#include "grpc/stats.h"
#include "http/baremetal.h"
#include "log/log.h"
#include "support/json_view.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "upstream_sim.h"

namespace {

// Reads a whole file into a string; used to read the logger's current file after a flush.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts one simulator per test from item and kernel-log files in dir_, points both the transfer
// and heartbeat namespaces at it, installs the test configuration and opens a DEBUG logger in
// logdir_, so every handler call in a test ends at this simulator and logs into a file the test
// can read.
class BareMetalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpstreamSimOptions o;
    o.items_file = dir_ / "items.json";
    o.klog_file = dir_ / "klog.json";
    // One item, two processes (the second without ProcessType) and ports 80 and 443; the Process
    // test expects exactly these lists echoed back in its answer.
    std::ofstream(o.items_file)
        << R"({"MonitorItems":[{"Id":7,"ScriptName":"disk.sh"}],)"
           R"("MonitorProcesses":[{"ProcessName":"nginx","ProcessType":1},{"ProcessName":"redis"}],)"
           R"("MonitorPorts":[80,443]})";
    std::ofstream(o.klog_file)
        << R"({"KlogConfs":[{"Id":1,"Name":"oom","Content":"Out of <memory>","ModifyTime":9,)"
           R"("ShortName":"oom"},{"Content":"I/O error"}],"SessionId":"s-9"})";
    sim_ = std::make_unique<UpstreamSim>(o);
    ASSERT_TRUE(sim_->Start().ok());
    // Both namespaces must resolve to the simulator: uploads go through the transfer one,
    // heartbeat and monitor calls through the heartbeat one.
    SetEndpoints("transferns", {sim_->Address()});
    SetEndpoints("heartbeatns", {sim_->Address()});
    InstallConfig(cfg_);
    ASSERT_TRUE(TryInitLogger(logdir_.path(), "agent", ".log", 50, "DEBUG").ok());
  }
  // Drops every cached connection in both pools, so no connection to this test's simulator is
  // carried over into the next test, which starts a simulator of its own.
  void TearDown() override {
    for (GrpcCache* pool : {&GGrpcCache(), &HbsGrpcCache()}) {
      std::vector<std::string> all;
      for (const auto& [a, n] : pool->GetConnNums()) all.push_back(a);
      pool->ClearConn(all);
    }
  }
  // Flushes within two seconds (a timeout marks the test failed) and then reads the logger's
  // current file, so lines from earlier calls in the same test are visible.
  std::string Log() {
    EXPECT_TRUE(FlushLogs(std::chrono::seconds(2)));
    return ReadText(LoggerCurrentFile());
  }
  // The one record of a method, parsed.
  JsonView Record(const std::string& method) {
    // Exactly one record is expected; with none, "{}" is parsed so later lookups find nothing
    // instead of indexing an empty vector, and the text is kept in the member last_ so it lives on
    // beside parser_.
    auto r = sim_->Records(method);
    EXPECT_EQ(r.size(), 1u) << method;
    last_ = r.empty() ? "{}" : r.back();
    return parser_.Parse(last_);
  }

  TempDir dir_, logdir_;
  TestConfig cfg_;
  std::unique_ptr<UpstreamSim> sim_;
  JsonDoc parser_;
  std::string last_;
};

// Builds a POST from a fixed peer; a nullopt body stands for a body that could not be read, and
// body_error is the text the handlers then log, as in "get raw data error: unexpected EOF".
HttpAnswer Call(BareMetalHandler h, std::optional<std::string_view> body) {
  BareMetalRequest req;
  req.method = "POST";
  req.body = body;
  req.body_error = "unexpected EOF";
  req.peer = "192.168.101.7:40000";
  return h(req);
}

TEST(BareMetalConfig, RoutesAndListenAddress) {
  std::vector<std::string> routes;
  for (const auto& r : BareMetalRoutes()) routes.push_back(std::string(r.method) + " " + r.path);
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /host", "POST /upload", "POST /heartbeat",
                                               "POST /process", "POST /klog"}));
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"http":{"enabled":true,"listen_port":1988}})", "192.168.101.1:1988"},
      {R"({"http":{"enabled":true,"listen_port":1988,"baremetal_ip":"127.0.0.2"}})", "127.0.0.2:1988"},
      {R"({"http":{"enabled":true,"listen_port":1988,"baremetal_ip":""}})", ""},
      {R"({"http":{"enabled":false,"listen_port":1988}})", ""},
      {R"({"http":{"enabled":true,"listen_port":1988,"baremetal_ip":"fd00::1"}})", "[fd00::1]:1988"},
  };
  // A loadable file: the sections the loader requires, then the http section under test.
  auto with_base = [](std::string json) {
    return R"({"ip":"10.1.2.3","package":{"size":100,"frequency":10,"queuelen":1000},)" +
           json.substr(1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = ParseConfig(with_base(c.json));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text;
    EXPECT_EQ(BareMetalListenAddress(**cfg), c.want);
  }
  auto cfg = ParseConfig(with_base(R"({"http":{"enabled":true,"listen_port":1988}})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_NE(ConfigToJson(**cfg).find(R"("http":{"enabled":true,"listen_port":1988,"baremetal_ip":"192.168.101.1","auth_token_file":"","health_send_age":300})"),
            std::string::npos);
  // A number where baremetal_ip needs a string makes the whole parse fail.
  EXPECT_FALSE(ParseConfig(with_base(R"({"http":{"baremetal_ip":5}})")).ok());
}

// The host route answers the configured ip as a JSON string, whatever the request holds.
TEST_F(BareMetalTest, Host) {
  HttpAnswer a = BareMetalHost({"GET", std::string_view(), "", "192.168.101.7:1"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"("10.1.2.3")");
}

TEST_F(BareMetalTest, UploadAnswersAndForwarding) {
  const std::string ok_sample =
      R"({"Metric":"app.qps","Endpoint":"mini-7","Tags":"a:b","Value":3.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  // Wraps samples into a batch with session s1; passing an empty token builds the "no token" case.
  auto batch = [](const std::string& samples, const std::string& token = "mini-tok") {
    return R"({"SessionId":"s1","Ip":"192.168.101.7","Token":")" + token +
           R"(","MetricValues":[)" + samples + "]}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool failing;
    int status;
    std::string want;  // answer body; "" = only the code is checked (below)
    int64_t code;
    size_t sent;         // Update calls upstream
    int64_t failed_add;  // change of ThirdPartFailedNum
    const char* log;
  } cases[] = {
      // The tag rule and the metric-name pattern of /api/upload are not applied here.
      {"accepted", batch(ok_sample + "," + R"({"Metric":"Cpu.x","Endpoint":"m","Timestamp":5})"),
       false, 200, R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":2})", 0, 1, 0, nullptr},
      {"empty list", batch(""), false, 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":0})", 0, 0, 0, nullptr},
      {"unreadable body", std::nullopt, false, 400, R"({"Message":"Error data","RetCode":110101})",
       110101, 0, 0, "[ERROR][http][Upload4MiniHost] get raw data error: unexpected EOF"},
      {"not JSON", std::string("{"), false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0, 0,
       "[ERROR][http][Upload4MiniHost] Invalid data Format: "},
      {"string value", batch(R"({"Metric":"a.b.c","Endpoint":"m","Value":"12","Timestamp":5})"),
       false, 400, R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0, 0, nullptr},
      {"empty metric", batch(ok_sample + R"(,{"Endpoint":"m","Timestamp":5})"), false, 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":2})",
       110103, 0, 0, "[ERROR][http][Upload4MiniHost]s1, check data failed, <nil>, data: {\"Endpoint\":\"m\""},
      {"bar in endpoint", batch(R"({"Metric":"a","Endpoint":"m|n","Timestamp":0})"), false, 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})",
       110110, 0, 0, nullptr},
      {"line feed in endpoint", batch(R"({"Metric":"a","Endpoint":"m\nn","Timestamp":5})"), false,
       400, "", 110110, 0, 0, nullptr},
      {"timestamp 0", batch(R"({"Metric":"a","Endpoint":"m","Timestamp":0})"), false, 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s1","Total":1})",
       110112, 0, 0, nullptr},
      {"no token", batch(ok_sample, ""), false, 400, "", 110107, 0, 1,
       "[ERROR][Upload4MiniHost]s1, 10.1.2.3-minihost ThirdPartUpload failed, err: "},
      {"upstream down", batch(ok_sample), true, 400, "", 110108, 1, 1, nullptr},
  };
  // Each case starts from cleared records, sets the simulator failing only for its own call and
  // clears that again right after, so later cases and the log reads are not affected; the failure
  // counter is read before the call to measure its change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    sim_->SetFailing(c.failing);
    int64_t failed_before = ThirdPartFailedNum.load();
    // A case without a body passes nullopt, which is the unreadable-body path logging "unexpected
    // EOF".
    HttpAnswer a = Call(Upload4MiniHost, c.body ? std::optional<std::string_view>(*c.body)
                                                : std::nullopt);
    sim_->SetFailing(false);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    // An empty want means only the status and the RetCode below are compared.
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    }
    JsonDoc p;
    // Every answer, including each 400, carries a RetCode that is compared with the case's code.
    EXPECT_EQ(int64_t(p.Parse(a.body)["RetCode"]), c.code) << a.body;
    EXPECT_EQ(sim_->Records("Update").size(), c.sent);
    // Only "no token" and "upstream down" raise ThirdPartFailedNum, by 1 each; in the "upstream
    // down" case one Update still reaches the simulator, which then fails it.
    EXPECT_EQ(ThirdPartFailedNum.load() - failed_before, c.failed_add);
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

// One batch of 25 samples becomes a single Update holding all 25, sent with Ip rewritten to the
// configured ip plus "-minihost", while SessionId, each Endpoint and the token are passed through
// unchanged.
TEST_F(BareMetalTest, UploadRelaysUnderTheMiniHostNameAndCounts) {
  const int kN = 25;
  std::string samples;
  for (int i = 0; i < kN; ++i) {
    if (i) samples += ",";
    samples += R"({"Metric":"app.m)" + std::to_string(i) +
               R"(","Endpoint":"mini-7","Value":1,"Timestamp":1700000000})";
  }
  std::string body = R"({"SessionId":"s2","Ip":"192.168.101.7","Token":"mini-tok","MetricValues":[)" +
                     samples + "]}";
  int64_t success_before = ThirdPartSuccessNum.load();
  HttpAnswer a = Call(Upload4MiniHost, body);
  ASSERT_EQ(a.status, 200) << a.body;
  // Acknowledged pushes raise the thirdpart success counter by the number of samples.
  EXPECT_EQ(ThirdPartSuccessNum.load() - success_before, kN);
  auto rec = Record("Update");
  EXPECT_EQ(std::string_view(rec["Ip"]), "10.1.2.3-minihost");
  EXPECT_EQ(std::string_view(rec["SessionId"]), "s2");
  EXPECT_EQ(rec["MetricValues"].size(), static_cast<size_t>(kN));
  EXPECT_EQ(std::string_view(rec["MetricValues"].at(0)["Endpoint"]), "mini-7");
  // The token the simulator saw is the batch's own Token field.
  EXPECT_EQ(sim_->LastToken(), "mini-tok");
}

// A count of -1 means no HeartbeatAlive record may exist. The table shows that a lowercase "count"
// key is read, that null and {} are accepted with a zero count, and that an upstream failure still
// records the heartbeat but answers 110114.
TEST_F(BareMetalTest, Heartbeat) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool failing;
    int status;
    const char* want;
    int64_t count;  // sent upstream; -1 = nothing sent
  } cases[] = {
      {"empty object", std::string("{}"), false, 200, R"({"Message":"ok","RetCode":0})", 0},
      {"count", std::string(R"({"Ip":"192.168.101.7","SessionId":"x","TimeStamp":5,"count":7})"),
       false, 200, R"({"Message":"ok","RetCode":0})", 7},
      {"null", std::string("null"), false, 200, R"({"Message":"ok","RetCode":0})", 0},
      {"unreadable", std::nullopt, false, 400, R"({"Message":"Error data","RetCode":110101})", -1},
      {"list", std::string("[1]"), false, 400, R"({"Message":"Invalid data Format","RetCode":110102})", -1},
      {"text count", std::string(R"({"Count":"7"})"), false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", -1},
      {"empty body", std::string(""), false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", -1},
      {"upstream down", std::string(R"({"Count":3})"), true, 400,
       R"({"Message":"Invalid data Format","RetCode":110114})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    sim_->SetFailing(c.failing);
    HttpAnswer a = Call(Heartbeat4MiniHost, c.body ? std::optional<std::string_view>(*c.body)
                                                   : std::nullopt);
    sim_->SetFailing(false);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
    if (c.count < 0) {
      EXPECT_TRUE(sim_->Records("HeartbeatAlive").empty());
    } else {
      auto rec = Record("HeartbeatAlive");
      EXPECT_EQ(std::string_view(rec["Ip"]), "10.1.2.3-mini");
      int64_t count = rec["Count"].i64().value_or(0);  // a zero count is left out of the record
      EXPECT_EQ(count, c.count);
    }
  }
  // The log is read once after all cases; each failing path must have left its own line.
  std::string log = Log();
  EXPECT_NE(log.find("[ERROR][http][Heartbeat4MiniHost] get raw data error: unexpected EOF"),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR][http][Heartbeat4MiniHost] Invalid data Format: "), std::string::npos);
  EXPECT_NE(log.find("[ERROR][http][Heartbeat4MiniHost] Send heartbeat info failed, err: "),
            std::string::npos);
}

// The answer lists the simulator's ports and processes, and the upstream request went out as
// MonitorItems with Ip set to the configured ip plus "-mini".
TEST_F(BareMetalTest, Process) {
  HttpAnswer a = Call(ProcessCollectTask4MiniHost,
                      R"({"Ip":"192.168.101.7","SessionId":"x","AgentVersion":"2.4.8"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"Message":"ok","Port":[80,443],"Process":[{"ProcessName":"nginx","ProcessType":1},)"
            R"({"ProcessName":"redis"}],"RetCode":0})");
  EXPECT_EQ(std::string_view(Record("MonitorItems")["Ip"]), "10.1.2.3-mini");

  // Nothing to watch: null lists.
  std::ofstream(dir_ / "items.json") << R"({"MonitorItems":[{"Id":7}]})";
  // The items file was rewritten just before this call with an item but no processes or ports, so
  // this answer shows both lists as null rather than empty.
  a = Call(ProcessCollectTask4MiniHost, "{}");
  EXPECT_EQ(a.body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");

  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool failing;
    const char* want;
  } cases[] = {
      {"unreadable", std::nullopt, false, R"({"Message":"Error data","RetCode":110101})"},
      {"number for a string", std::string(R"({"Ip":5})"), false,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"upstream down", std::string("{}"), true,
       R"({"Message":"Invalid data Format","RetCode":110114})"},
  };
  // Every error case answers 400; an unreadable body gives 110101, a wrong field type 110102 and
  // an upstream failure 110114, the last also logged as "Send heartbeat info failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->SetFailing(c.failing);
    a = Call(ProcessCollectTask4MiniHost, c.body ? std::optional<std::string_view>(*c.body)
                                                 : std::nullopt);
    sim_->SetFailing(false);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.want);
  }
  EXPECT_NE(Log().find("[ERROR][http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: "),
            std::string::npos);
}

// The body is never parsed here; the request goes upstream with Ip "minihost", without the
// configured ip, and the answer wraps the simulator's data under DataSet.
TEST_F(BareMetalTest, KernelLogRules) {
  // The body is ignored, whatever it holds.
  HttpAnswer a = Call(KLogConfMiniHost, "not json at all");
  EXPECT_EQ(a.status, 200);
  // The simulator answers with the request's session id.
  auto rec = Record("KernelLogConf");
  EXPECT_EQ(std::string_view(rec["Ip"]), "minihost");
  // The session id is taken from the recorded request, since the handler makes it itself and the
  // simulator echoes it back.
  std::string session{std::string_view(rec["SessionId"])};
  EXPECT_EQ(a.body,
            R"({"DataSet":{"KlogConfs":[{"Id":1,"Name":"oom","Content":"Out of \u003cmemory\u003e",)"
            R"("ModifyTime":9,"ShortName":"oom"},{"Content":"I/O error"}],"SessionId":")" +
                session + R"("},"Message":"ok","RetCode":0})");

  // Keys are left out when empty or 0.
  KernelLogConfAnswer empty;
  // An empty answer gives an empty DataSet, and one default rule gives [{}], because no zero or
  // empty field is written.
  EXPECT_EQ(KLogAnswerJson(empty), R"({"DataSet":{},"Message":"ok","RetCode":0})");
  empty.KlogConfs.emplace_back();
  EXPECT_EQ(KLogAnswerJson(empty), R"({"DataSet":{"KlogConfs":[{}]},"Message":"ok","RetCode":0})");

  // Only a missing body fails before the upstream call; an upstream failure answers the same
  // 110101 "Error data".
  a = Call(KLogConfMiniHost, std::nullopt);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"Message":"Error data","RetCode":110101})");
  sim_->SetFailing(true);
  a = Call(KLogConfMiniHost, "{}");
  sim_->SetFailing(false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"Message":"Error data","RetCode":110101})");
  std::string log = Log();
  EXPECT_NE(log.find("[ERROR][http][KLogConfMiniHost] get raw data error: unexpected EOF"),
            std::string::npos);
  // The upstream failure is logged with the same line.
  size_t first = log.find("[ERROR][http][KLogConfMiniHost] get raw data error: ");
  // Searching again from one past the first hit proves the "get raw data error" line appears
  // twice: once for the missing body and once for the upstream failure.
  EXPECT_NE(log.find("[ERROR][http][KLogConfMiniHost] get raw data error: ", first + 1),
            std::string::npos);
}

}  // namespace
