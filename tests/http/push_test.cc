// POST /api/update and POST /api/upload against the real server, with the upstream simulator
// as the transfer service: answers, codes, counters, and exactly what arrives upstream.
#include <gtest/gtest.h>

#include <thread>

#include "api_fixture.h"
#include "define/metric_value.h"
#include "grpc/transfer.h"
#include "http/upload_decode.h"
#include "http/push_routes.h"
#include "http_test_util.h"

namespace {

// The "MetricValues":[...] part of a recorded request.
std::string Values(const std::string& record) {
  // Returns the balanced bracket span after "MetricValues":, counting brackets without regard to
  // strings, or "" if the key or the closing bracket is missing.
  size_t p = record.find("\"MetricValues\":");
  if (p == std::string::npos) return "";
  int depth = 0;
  // 15 is the length of "MetricValues" with its two quotes and the colon.
  for (size_t i = p + 15; i < record.size(); ++i) {
    if (record[i] == '[') ++depth;
    // i - p - 14 is the length from p + 15 through the closing bracket at i, inclusive.
    if (record[i] == ']' && --depth == 0) return record.substr(p + 15, i - p - 14);
  }
  return "";
}

// Each case gives the HTTP status, the exact answer text, and which upstream method, if any, must
// have received which samples.
TEST_F(LocalApiTest, UpdateAnswersAndForwards) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    const char* method;     // upstream method that must receive the samples, or ""
    std::string upstream;   // its MetricValues
  } cases[] = {
      {"empty list", "[]", 200, "success", "", ""},
      {"null", "null", 200, "success", "", ""},
      {"numeric, fields as received",
       R"([{"Metric":"app.req.count","Endpoint":"web1","Tags":"a=b","Value":12.25,"Timestamp":0,"MetricType":"counter","Frequency":15}] trailing)",
       200, "success", "Update",
       R"([{"Metric":"app.req.count","Endpoint":"web1","Tags":"a=b","Value":12.25,"MetricType":"counter","Frequency":15}])"},
      {"string values", R"([{"metric":"app.state","endpoint":"web1","value":"up","timestamp":5}])", 200,
       "success", "StringUpdate", R"([{"Metric":"app.state","Endpoint":"web1","Value":"up","Timestamp":5}])"},
      {"mixed value types",
       R"([{"Metric":"a","Endpoint":"h","Value":"12"},{"Metric":"a","Endpoint":"h","Value":12}])", 400,
       "value type is not unique,valid is float64 or string", "", ""},
      {"bool value", R"([{"Metric":"a","Endpoint":"h","Value":true}])", 400,
       "value type is not float64 or string", "", ""},
      {"empty body", "", 400, "value type is not float64 or string", "", ""},
      {"missing endpoint", R"([{"Metric":"a","Value":1},{"Metric":"b"}])", 400, "metric and endpoint is null", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty records, so it sees only its own upstream calls.
    sim_->ClearRecords();
    auto r = Post("/api/update", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    // Answers are plain text on success and on every error.
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // An empty method means no upstream call of any kind may have happened.
    if (std::string(c.method).empty()) {
      EXPECT_TRUE(sim_->Records().empty());
      continue;
    }
    // Numeric values go to Update and string values to StringUpdate. In the numeric case the
    // trailing text after the list is ignored, and the zero Timestamp does not appear in the
    // recorded request.
    auto recs = sim_->Records(c.method);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(Values(recs[0]), c.upstream) << recs[0];
  }
}

TEST_F(LocalApiTest, UpdateTransferFailureAnswersItsText) {
  // While the simulator fails every call, the route answers 400 with the transfer error's text
  // rather than success.
  sim_->SetFailing(true);
  auto r = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"h","Value":1}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(r->body.empty());
}

// Upload answers are JSON with a RetCode. Every 400 also adds one to ThirdPartFailedNum, and only
// a batch with samples that passes every check is sent upstream.
TEST_F(LocalApiTest, UploadAnswersCodesAndCounters) {
  const std::string good = R"({"Metric":"cpu.used.percent","Endpoint":"h1","Tags":"a=b","Value":1.5,"Timestamp":100})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    bool sent;
  } cases[] = {
      {"ok", R"({"SessionId":"s1","Ip":"1.2.3.4","Token":"T","MetricValues":[)" + good + "]}", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":1})", true},
      {"empty list", R"({"SessionId":"s2","Token":"T","MetricValues":[]})", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s2","Total":0})", false},
      {"no session id", R"({"Token":"T","MetricValues":[)" + good + "]}", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})", true},
      {"not json", "{", 400, R"({"Message":"Invalid data Format","RetCode":110102})", false},
      {"string value", R"({"Token":"T","MetricValues":[{"Metric":"cpu.used.percent","Endpoint":"h","Value":"12","Timestamp":1}]})",
       400, R"({"Message":"Invalid data Format","RetCode":110102})", false},
      {"trailing data", R"({"Token":"T"} x)", 400, R"({"Message":"Invalid data Format","RetCode":110102})", false},
      {"null endpoint", R"({"SessionId":"s","Token":"T","MetricValues":[{"Metric":"cpu.used.percent","Value":1,"Timestamp":1}]})",
       400, R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s","Total":1})", false},
      {"bar in endpoint", R"({"Token":"T","MetricValues":[{"Metric":"cpu.used.percent","Endpoint":"a|b","Timestamp":1}]})",
       400, R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"","Total":1})", false},
      {"two groups", R"({"Token":"T","MetricValues":[{"Metric":"cpu.used","Endpoint":"h","Timestamp":1}]})", 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"","Total":1})", false},
      {"zero timestamp", R"({"Token":"T","MetricValues":[{"Metric":"cpu_used.percent","Endpoint":"h","Timestamp":0}]})", 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"","Total":1})", false},
      {"second sample bad tags", R"({"Token":"T","MetricValues":[)" + good +
       R"(,{"Metric":"cpu.used.percent","Endpoint":"h","Tags":"a=","Timestamp":1}]})", 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"","Total":2})", false},
      {"no token", R"({"SessionId":"s3","MetricValues":[)" + good + "]}", 400,
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"s3","Total":1,"Valid":0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    // The counter is shared by the whole process, so each case compares the change rather than the
    // value.
    int64_t failed = ThirdPartFailedNum.load();
    auto r = Post("/api/upload", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(ThirdPartFailedNum.load() - failed, c.status == 400 ? 1 : 0);
    EXPECT_EQ(sim_->Records("Update").size(), c.sent ? 1u : 0u);
  }
  // What arrived upstream for a batch without session id: a new id, the agent's ip filled in,
  // the caller's token, the samples as sent.
  sim_->ClearRecords();
  ASSERT_TRUE(Post("/api/upload", R"({"Token":"caller-token","MetricValues":[)" + good + "]}"));
  auto recs = sim_->Records("Update");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("Ip":"127.0.0.1")"), std::string::npos) << recs[0];
  EXPECT_NE(recs[0].find(R"("SessionId":")"), std::string::npos) << recs[0];
  EXPECT_EQ(Values(recs[0]), "[" + good + "]");
  EXPECT_EQ(sim_->LastToken(), "caller-token");
}

TEST_F(LocalApiTest, TokenlessUploadIsRefusedBeforeAnyTransferLookup) {
  // No transfer address can be found: a tokenless batch still gets the token answer.
  auto cfg = ParseConfig(R"({"ip":"127.0.0.1","transfer":{"ns":"/t/nowhere","timeout":1},"package":{"frequency":10}})");
  ASSERT_TRUE(cfg);
  SetConfig(*cfg);
  auto r = Post("/api/upload", R"({"SessionId":"s","MetricValues":[{"Metric":"cpu.used.percent","Endpoint":"h","Timestamp":1}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find(R"("RetCode":110107)"), std::string::npos) << r->body;
  // With a token the request goes on to the lookup, which fails and answers RetCode 110105
  // instead.
  r = Post("/api/upload", R"({"Token":"T","MetricValues":[{"Metric":"cpu.used.percent","Endpoint":"h","Timestamp":1}]})");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("RetCode":110105)"), std::string::npos) << r->body;
}

TEST_F(LocalApiTest, UploadPassesTransferAnswersThrough) {
  const std::string body =
      R"({"SessionId":"s","Token":"T","MetricValues":[{"Metric":"cpu.used.percent","Endpoint":"h","Value":1,"Timestamp":1},)"
      R"({"Metric":"cpu.used.percent","Endpoint":"h","Value":2,"Timestamp":1}]})";
  // When every sample is reported invalid, the answer is 400 with RetCode 110109 and a message
  // giving the total and invalid counts, 2 and 2.
  sim_->SetInvalid(UpstreamSim::kInvalidAll);
  auto r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find(R"("RetCode":110109)"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("Message":"points total:2,invalid num:2")"), std::string::npos) << r->body;
  // Some invalid, not all: the answer is the plain ok.
  sim_->SetInvalid(1);
  r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":2})");
  // Clears the invalid count before making the simulator fail, so the last answer, 110108, comes
  // from the failed call alone.
  sim_->SetInvalid(0);
  sim_->SetFailing(true);
  r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find(R"("RetCode":110108)"), std::string::npos) << r->body;
}

TEST_F(LocalApiTest, OversizedPushBodies) {
  // Starts a second server with a 4096-byte body limit on its own port, beside the fixture's
  // server.
  http::ServerLimits l;
  l.max_body = 4096;
  auto api = http::OpenLocalApi(*Config(), l);
  ASSERT_TRUE(api);
  int port = (*api)->server->Ports().at(0);
  std::string big = "[" + std::string(5000, ' ') + "]";
  bool closed = false;
  // Raw sockets show what the server does with the connection. The declared length is 5002, over
  // the limit, and closed reports whether the server hung up after its 413.
  std::string raw = RawExchange(port, "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                          std::to_string(big.size()) + "\r\n\r\n" + big, &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_EQ(Body(raw), R"({"Message":"Error data","RetCode":110101})");
  EXPECT_TRUE(closed);
  // The chunk size 1388 is hexadecimal for the 5000 spaces, so the chunked body also goes over the
  // limit and gets the update route's plain 413 answer.
  raw = RawExchange(port, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
                              std::string(5000, ' ') + "\r\n0\r\n\r\n", &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_EQ(Body(raw), "request body too large");
  EXPECT_TRUE(sim_->Records().empty());
}

// Bodies shaped to cost the most keep the answers they always had; only what is kept of them
// changed (the first refused sample ends the keeping, not the reading).
TEST_F(LocalApiTest, CostlyShapesKeepTheirAnswers) {
  auto repeat = [](const std::string& head, const std::string& item, const std::string& tail, int n) {
    std::string out = head;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + tail;
  };
  // Holds 1000 nested arrays, each one a sample that costs depth but holds no data.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string good = R"({"Metric":"cpu.used.percent","Endpoint":"h","Timestamp":1})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"records of {}", "/api/upload", repeat(R"({"Token":"T","MetricValues":[)", "{}", "]}", 300000), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"","Total":300000})"},
      {"deep arrays", "/api/upload", repeat(R"({"Token":"T","MetricValues":[)", deep, "]}", 200), 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"too deep", "/api/upload", R"({"Token":"T","MetricValues":[)" + std::string(5000, '[') + std::string(5000, ']') + "]}",
       400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"a refused sample, then one of the wrong type", "/api/upload",
       R"({"Token":"T","MetricValues":[{},{"Value":"12"}]})", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"a refused sample, then bad JSON", "/api/upload", R"({"Token":"T","MetricValues":[{},{"Value":]})", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"valid samples, then one refused", "/api/upload",
       repeat(R"({"Token":"T","MetricValues":[)", good, R"(,{"Metric":"cpu.used"}]})", 5000), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"","Total":5001})"},
      {"records of {} on update", "/api/update", repeat("[", "{}", "]", 300000), 400, "metric and endpoint is null"},
      {"deep arrays on update", "/api/update", repeat("[", deep, "]", 200), 400, "value type is not float64 or string"},
      {"a record without endpoint, then a text value", "/api/update",
       R"([{"Metric":"a"},{"Metric":"a","Endpoint":"h","Value":"1"}])", 400, "metric and endpoint is null"},
      {"a record without endpoint, then mixed values", "/api/update",
       R"([{"Metric":"a","Value":1},{"Metric":"a","Endpoint":"h","Value":"1"}])", 400,
       "value type is not unique,valid is float64 or string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    // None of these shapes reaches the transfer service.
    EXPECT_TRUE(sim_->Records().empty());
  }
}

// Of duplicate keys the key in its own spelling counts, else the first one, on both routes.
TEST_F(LocalApiTest, DuplicateKeysKeepTheFirst) {
  // Each case puts two spellings of the metric key in one record; the expected metric is the one
  // each route must keep.
  struct Case {
    const char* name;
    std::string members;
    std::string metric;
  } cases[] = {
      {"own spelling first", R"("Metric":"a.b.c","metric":"x.y.z")", "a.b.c"},
      {"own spelling later", R"("metric":"x.y.z","Metric":"a.b.c")", "a.b.c"},
      {"two others", R"("metric":"a.b.c","METRIC":"x.y.z")", "a.b.c"},
      {"twice the same", R"("Metric":"a.b.c","Metric":"x.y.z")", "a.b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    auto r = Post("/api/update", "[{" + c.members + R"(,"Endpoint":"h","Value":1}])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "success");
    r = Post("/api/upload", R"({"Token":"T","MetricValues":[{)" + c.members + R"(,"Endpoint":"h","Value":1,"Timestamp":1}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto recs = sim_->Records("Update");
    // One Update from each route, and both must carry the same kept metric.
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& rec : recs) EXPECT_NE(rec.find("\"Metric\":\"" + c.metric + "\""), std::string::npos) << rec;
  }
}

// Text from outside is UTF-8 or refused: a \u escape that decodes to a lone surrogate is bad
// JSON on every route that reads samples; what is accepted reaches the transfer service (which
// parses its protocol-buffer form) exactly as its own JSON form says.
TEST_F(LocalApiTest, LoneSurrogatesAreRefusedAndAcceptedTextRoundTrips) {
  // Each escape is sent as part of a tags value on both routes and once as part of a key on
  // /api/update; every form is refused.
  for (const char* esc : {R"(\udcfe)", R"(\udc00)", R"(\udfff)", R"(\ud800)", R"(x\udc00\ud83d)"}) {
    SCOPED_TRACE(esc);
    std::string tags = std::string("a=") + esc;
    auto r = Post("/api/upload", R"({"Token":"T","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Tags":")" + tags + R"("}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
    r = Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1,"Tags":")" + tags + R"("}])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "value type is not float64 or string");
    r = Post("/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1,")" + tags + R"(":1}])");  // a key
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "value type is not float64 or string");
  }
  EXPECT_TRUE(sim_->Records().empty());

  // Escapes and characters the writer treats specially, a pair that makes one character, NUL.
  const std::string tags = R"(k=\ud83d\ude00\u2028\u0000<>&\"\\数据\u00e9)";
  // The extreme numbers, int64's largest Timestamp, a tiny Value and a negative Frequency, must
  // survive unchanged beside the special text.
  auto r = Post("/api/upload", R"({"Token":"T","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":9223372036854775807,"Value":1e-7,"MetricType":"g","Frequency":-1,"Tags":")" + tags + R"("}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The process-wide pool may still hold a connection to an earlier test's service; a failed
  // send drops it.
  for (int i = 0; i < 3; ++i) {
    r = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"h","Timestamp":9223372036854775807,"Value":1e-7,"MetricType":"g","Frequency":-1,"Tags":")" + tags + R"("}])");
    ASSERT_TRUE(r);
    if (r->body == "success") break;
  }
  EXPECT_EQ(r->body, "success");
  // Parses the same sample locally to get the expected MetricValue, then checks it round-trips
  // through the agent's own JSON writer and parser.
  auto batch = ParseTransferRequestJson(R"({"MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":9223372036854775807,"Value":1e-7,"MetricType":"g","Frequency":-1,"Tags":")" + tags + R"("}]})");
  ASSERT_TRUE(batch.ok());
  const MetricValue& m = batch->MetricValues.at(0);
  EXPECT_EQ(m.Tags, std::string("k=\xF0\x9F\x98\x80\xE2\x80\xA8") + std::string(1, '\0') + "<>&\"\\数据\xC3\xA9");
  std::string json = MetricValueToJson(m);
  auto back = ParseMetricValueJson(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  auto recs = sim_->Records("Update");
  // The upload and the successful update both reached the simulator, and each recorded sample must
  // equal the writer's JSON byte for byte.
  ASSERT_EQ(recs.size(), 2u);  // the simulator parsed both requests
  for (const auto& rec : recs) EXPECT_EQ(Values(rec), "[" + json + "]") << rec;
}

// Bodies and their decoding take their share of the memory budget: a decoding that would keep
// more than a request may is answered 413 as an oversized body is; a body whose share is not
// free within the wait is answered 503 with Retry-After, and answered normally once it is.
TEST_F(LocalApiTest, RequestMemoryBudget) {
  // Sets a 1 MiB budget, at most 64 KiB kept by one decoding, and a 300 ms wait for a share.
  http::ServerLimits l;
  l.budget = std::make_shared<http::MemoryBudget>(1u << 20);
  l.max_decoded = 64u << 10;
  l.budget_wait_ms = 300;
  auto api = http::OpenLocalApi(*Config(), l);
  ASSERT_TRUE(api);
  httplib::Client cli("127.0.0.1", (*api)->server->Ports().at(0));
  const std::string good = R"({"Metric":"cpu.used.percent","Endpoint":"h","Timestamp":1})";
  std::string many = R"({"Token":"T","MetricValues":[)";
  std::string many_update = "[";
  // At about 25 bytes a sample, 4000 upload samples keep roughly 100,000 bytes, over the 65,536
  // allowed, so both routes answer 413.
  for (int i = 0; i < 4000; ++i) {  // /api/upload keeps about 25 bytes a sample
    many += (i ? "," : "") + good;
    many_update += std::string(i ? "," : "") + R"({"Metric":"a","Endpoint":"h","Value":1})";
  }
  many += "]}";
  many_update += "]";
  auto r = cli.Post("/api/upload", many, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"Message":"Error data","RetCode":110101})");
  r = cli.Post("/api/update", many_update, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large");
  // A body that keeps nothing costs nothing beyond itself.
  std::string empties = R"({"Token":"T","MetricValues":[{})";
  // The batch holds 100001 empty records, which are refused as samples, so the decoding keeps
  // nothing and the answer is the null-endpoint 400, not 413.
  for (int i = 0; i < 100000; ++i) empties += ",{}";
  empties += "]}";
  r = cli.Post("/api/upload", empties, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("110103"), std::string::npos) << r->body;

  // The last request gives its share back just after its answer is written.
  for (int i = 0; i < 100 && l.budget->held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Takes the whole budget at once, so the next request cannot get its share within the 300 ms
  // wait.
  ASSERT_TRUE(l.budget->Take(1u << 20, std::chrono::milliseconds(0)));  // every worker busy
  r = cli.Post("/api/upload", R"({"Token":"T","MetricValues":[)" + good + "]}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  EXPECT_EQ(r->body, "server busy, try again later");
  // Once the share is given back, the same request is accepted and sent upstream.
  l.budget->Give(1u << 20);
  sim_->ClearRecords();
  r = cli.Post("/api/upload", R"({"Token":"T","MetricValues":[)" + good + "]}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(sim_->Records("Update").size(), 1u);
  // Given back when the request ends, just after its answer is written.
  for (int i = 0; i < 100 && l.budget->held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(l.budget->held(), 0u);
}

}  // namespace
