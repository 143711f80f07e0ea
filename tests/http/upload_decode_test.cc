// The reader of uploaded batches: the JSON form of a batch read back, and its key and type rules.
#include <gtest/gtest.h>

#include <climits>

#include "grpc/transfer.h"
#include "grpc/transfer_wire.h"
#include "http/upload_decode.h"

namespace {

TEST(Protocol, TransferRequestJson) {
  TransferRequest req;
  req.SessionId = "s1";
  req.Ip = "10.0.0.9";
  req.Token = "secret-tok";
  MetricValue m;
  m.Metric = "cpu.idle";
  m.Value = 0;
  m.Timestamp = 1700000000;
  req.MetricValues.push_back(m);
  EXPECT_EQ(TransferRequestToJson(req, false),
            R"({"SessionId":"s1","Ip":"10.0.0.9","MetricValues":[{"Metric":"cpu.idle",)"
            R"("Timestamp":1700000000}]})");
  EXPECT_EQ(TransferRequestToJson(req, true),
            R"({"SessionId":"s1","Ip":"10.0.0.9","MetricValues":[{"Metric":"cpu.idle",)"
            R"("Timestamp":1700000000}],"Token":"secret-tok"})");
  EXPECT_EQ(TransferRequestToJson(TransferRequest{}, true), "{}");

  auto back = ParseTransferRequestJson(TransferRequestToJson(req, true));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->SessionId, "s1");
  EXPECT_EQ(back->Token, "secret-tok");
  ASSERT_EQ(back->MetricValues.size(), 1u);
  EXPECT_EQ(back->MetricValues[0], m);
}

TEST(Protocol, TransferRequestJsonReading) {
  struct Case {
    const char* in;
    bool ok;
    size_t values;
    const char* ip;
  };
  const Case cases[] = {
      {R"({"ip":"1.2.3.4","metricvalues":[{"metric":"m","value":1.5}],"token":"t"})", true, 1,
       "1.2.3.4"},
      {R"({"Ip":"a","IP":"b"})", true, 0, "a"},
      {R"({"Ip":"a","unknown":[1,2]})", true, 0, "a"},
      {R"({"MetricValues":null})", true, 0, ""},
      {R"({"Ip":5})", false, 0, ""},
      {R"({"MetricValues":{}})", false, 0, ""},
      {R"({"MetricValues":[{"Value":"1"}]})", false, 0, ""},
      {R"({"MetricValues":[{"Timestamp":1.5}]})", false, 0, ""},
      {R"([1])", false, 0, ""},
      {R"({)", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseTransferRequestJson(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->MetricValues.size(), c.values);
    EXPECT_EQ(r->Ip, c.ip);
  }
  auto r = ParseTransferRequestJson(R"({"MetricValues":[{"metric":"m","value":1.5}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->MetricValues[0].Metric, "m");
  EXPECT_EQ(r->MetricValues[0].Value, 1.5);
}

}  // namespace

// Every value the sample writer prints reads back in an uploaded batch, integral values beyond
// 64 bits included (the writer prints those as plain digits below 1e21).
TEST(TransferRequestJson, BigIntegralValuesReadBack) {
  TransferRequest req;
  req.SessionId = "s1";
  MetricValue m;
  m.Metric = "s.idle";
  m.Value = 666666666666666600000.0;
  req.MetricValues.push_back(m);
  std::string json = TransferRequestToJson(req, true);
  ASSERT_NE(json.find("666666666666666600000"), std::string::npos) << json;
  auto back = ParseTransferRequestJson(json);
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back->MetricValues.size(), 1u);
  EXPECT_DOUBLE_EQ(back->MetricValues[0].Value, 666666666666666600000.0);
}

// A decoded upload holds exactly the wire bytes of its samples (the encoding itself is checked
// against the generated code in the protocol tests): escapes decoded, UTF-8 kept, empty and
// absent texts left out, numbers at their limits.
TEST(TransferRequestJson, DecodedBatchHoldsTheSamplesWireForm) {
  std::string body =
      R"({"SessionId":"s","Ip":"i","Token":"t","MetricValues":[)"
      R"({"Metric":"a.b.c","Endpoint":"h\u00e9","Tags":"city=\u5317\u4eac,e=\ud83d\ude42","Value":-0.0,"Timestamp":1},)"
      R"({"metric":"a.b.c","endpoint":"e","tags":"","value":1e308,"timestamp":9223372036854775807,"frequency":-1},)"
      R"({"Metric":"a.b.c","Endpoint":"e\n","MetricType":"GAUGE","Value":12,"Timestamp":1,"Unknown":[1,{}]}]})";
  TransferRequest want;
  want.MetricValues = {
      {"a.b.c", "hé", "city=北京,e=🙂", -0.0, 1, "", 0},
      {"a.b.c", "e", "", 1e308, INT64_MAX, "", -1},
      {"a.b.c", "e\n", "", 12, 1, "GAUGE", 0},
  };
  BatchDecode d = DecodeTransferRequestInPlace(body, {});
  ASSERT_TRUE(d.status.ok()) << d.status.error().text;
  EXPECT_EQ(d.batch.SessionId, "s");
  EXPECT_EQ(d.batch.Ip, "i");
  EXPECT_EQ(d.batch.Token, "t");
  EXPECT_EQ(d.batch.count, 3);
  EXPECT_TRUE(*d.batch.values == *EncodeBatch(want).values);
}
