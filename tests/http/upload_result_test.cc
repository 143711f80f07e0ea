// The result map of the upload routes and the relay of a batch to the transfer services,
// against the upstream simulator over loopback.
#include <gtest/gtest.h>

#include <regex>

#include "grpc/pool.h"
#include "grpc/stats.h"
#include "grpc/transfer_wire.h"
#include "http/upload_result.h"
#include "test_util.h"
#include "upstream_sim.h"

namespace {

using http::RelayUpload;
using http::UploadResult;
using http::UploadResultToJson;
using http::UploadService;

// Lowercase version-4 UUID: the third group starts with 4 and the fourth group with 8, 9, a or b.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

WireBatch ThreeSamples(const std::string& token) {
  TransferRequest req;
  req.SessionId = "client-session";
  for (int i = 0; i < 3; ++i) {
    req.MetricValues.push_back(
        MetricValue{"m" + std::to_string(i), "10.1.2.3", "core=0,mode=user", i + 0.5, 1700000000, "gauge", 60});
  }
  req.Token = token;
  return EncodeBatch(req);
}

// std::get throws if the field holds the other type, and at throws if the field is absent; either
// one fails the test.
int64_t Int(const UploadResult& r, const std::string& k) { return std::get<int64_t>(r.at(k)); }
std::string Str(const UploadResult& r, const std::string& k) {
  return std::get<std::string>(r.at(k));
}

// Main and gray endpoint lists both point at the same simulator, so both services are seen in one
// record list.
class UploadRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<UpstreamSim>(UpstreamSimOptions{});
    ASSERT_TRUE(sim_->Start().ok());
    SetEndpoints("transferns", {sim_->Address()});
    SetEndpoints("transfergray", {sim_->Address()});
    InstallConfig(cfg_);
  }
  // Drops every cached gRPC connection so none made in this test is reused by the next.
  void TearDown() override {
    std::vector<std::string> all;
    for (const auto& [a, n] : GGrpcCache().GetConnNums()) all.push_back(a);
    GGrpcCache().ClearConn(all);
  }
  TestConfig cfg_;
  std::unique_ptr<UpstreamSim> sim_;
};

// Keys come out sorted, not in insertion order, and integers are written unquoted.
TEST(UploadResult, Json) {
  UploadResult r;
  r["Total"] = int64_t{3};
  r["Valid"] = int64_t{0};
  r["SessionId"] = std::string("");
  r["Message"] = std::string("Third part request token is empty");
  r["RetCode"] = http::kRetTokenEmpty;
  EXPECT_EQ(UploadResultToJson(r),
            R"({"Message":"Third part request token is empty","RetCode":110107,)"
            R"("SessionId":"","Total":3,"Valid":0})");
}

// Valid is Total minus Invalid, floored at zero: 3-1=2, while 3-5 gives 0. With no rejects there
// is no Invalid, Message or RetCode key. Without a token nothing reaches the simulator.
TEST_F(UploadRelayTest, ThirdPartUploadOutcomes) {
  struct Case {
    const char* name;
    std::string token;
    int64_t invalid;
    bool ok;
    const char* want_json;  // result map; SessionId is the caller's
  };
  const Case cases[] = {
      {"no token", "", 0, false,
       R"({"Message":"Third part request token is empty","RetCode":110107,)"
       R"("SessionId":"client-session","Total":3,"Valid":0})"},
      {"all valid", "caller-tok", 0, true,
       R"({"SessionId":"client-session","Total":3,"Valid":3})"},
      {"one invalid", "caller-tok", 1, true,
       R"({"Invalid":1,"Message":"points total:3,invalid num:1","SessionId":"client-session",)"
       R"("Total":3,"Valid":2})"},
      {"all invalid", "caller-tok", 3, false,
       R"({"Invalid":3,"Message":"points total:3,invalid num:3","RetCode":110109,)"
       R"("SessionId":"client-session","Total":3,"Valid":0})"},
      // More rejects than samples sent: all were rejected, never a negative "Valid".
      {"over-counted invalid", "caller-tok", 5, false,
       R"({"Invalid":5,"Message":"points total:3,invalid num:5","RetCode":110109,)"
       R"("SessionId":"client-session","Total":3,"Valid":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRecords();
    sim_->SetInvalid(c.invalid);
    auto req = ThreeSamples(c.token);
    auto rep = RelayUpload(req, UploadService::kMain);
    EXPECT_EQ(rep.status.ok(), c.ok);
    EXPECT_EQ(UploadResultToJson(rep.result), c.want_json);
    EXPECT_EQ(sim_->Records().size(), c.token.empty() ? 0u : 1u);
    if (!c.token.empty()) {
      EXPECT_EQ(sim_->LastToken(), c.token);  // the caller's token
    }
    // Ip is filled from the samples' endpoint even in the no-token case, where nothing is sent.
    EXPECT_EQ(req.Ip, "10.1.2.3");                                  // filled in place
  }
  // Holds the last batch's count, 5, not the running sum of the sent cases, 0+1+3+5=9.
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 5);
  auto all = ThreeSamples("t");
  sim_->SetInvalid(3);
  // When every sample is rejected, the status text matches the result's Message.
  EXPECT_EQ(RelayUpload(all, UploadService::kMain).status.error().text, "points total:3,invalid num:3");

  // Empty request: nothing sent.
  sim_->ClearRecords();
  // An empty batch succeeds with kRetEmptyPoint, and nothing is sent.
  WireBatch empty;
  auto rep = RelayUpload(empty, UploadService::kMain);
  EXPECT_TRUE(rep.status.ok());
  EXPECT_EQ(Int(rep.result, "RetCode"), http::kRetEmptyPoint);
  EXPECT_EQ(Str(rep.result, "Message"), "empty point");
  EXPECT_TRUE(sim_->Records().empty());
}

// An empty SessionId is echoed as received in the main result, but the batch itself gets a fresh
// UUID. A non-empty Ip is left alone.
TEST_F(UploadRelayTest, ThirdPartUploadFillsSessionAndGrayFollows) {
  WireBatch req = ThreeSamples("caller-tok");
  req.SessionId.clear();
  req.Ip = "192.168.101.7";
  auto rep = RelayUpload(req, UploadService::kMain);
  ASSERT_TRUE(rep.status.ok());
  EXPECT_EQ(Str(rep.result, "SessionId"), "");  // as received
  EXPECT_TRUE(std::regex_match(req.SessionId, kUuid));
  EXPECT_EQ(req.Ip, "192.168.101.7");  // a caller's own Ip is kept

  sim_->SetInvalid(1);
  auto gray = RelayUpload(req, UploadService::kGray);
  ASSERT_TRUE(gray.status.ok());
  // The gray result spells its key "SessionID", carries the filled UUID rather than the caller's
  // value, and has no RetCode.
  EXPECT_EQ(UploadResultToJson(gray.result),
            Sprintf(R"({"Invalid":1,"Message":"points total:3,invalid num:1",)"
                    R"("SessionID":"%s","Total":3,"Valid":2})",
                    req.SessionId));
  // Two Update records, main then gray; the second carries the filled session and the caller's Ip.
  auto recs = sim_->Records("Update");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[1].find(req.SessionId), std::string::npos);
  EXPECT_NE(recs[1].find("192.168.101.7"), std::string::npos);

  // A full reject on gray fails, still without a RetCode, and sets the gray invalid counter to 3.
  sim_->SetInvalid(UpstreamSim::kInvalidAll);
  gray = RelayUpload(req, UploadService::kGray);
  EXPECT_FALSE(gray.status.ok());
  EXPECT_EQ(gray.result.count("RetCode"), 0u);
  EXPECT_EQ(Int(gray.result, "Invalid"), 3);
  EXPECT_EQ(ThirdPartGrayInvalidPoints.load(), 3);

  WireBatch no_token = ThreeSamples("");
  gray = RelayUpload(no_token, UploadService::kGray);
  EXPECT_FALSE(gray.status.ok());
  EXPECT_EQ(Str(gray.result, "Message"), "Third part request token is empty");
  EXPECT_EQ(gray.result.count("RetCode"), 0u);

  WireBatch empty;
  gray = RelayUpload(empty, UploadService::kGray);
  EXPECT_TRUE(gray.status.ok());
  // An empty gray batch reports Invalid and Total as 0 with no Valid key.
  EXPECT_EQ(UploadResultToJson(gray.result), R"({"Invalid":0,"SessionID":"","Total":0})");
}

TEST_F(UploadRelayTest, UploadFailuresCarryTheirCodes) {
  auto req = ThreeSamples("t");
  sim_->SetFailing(true);
  auto rep = RelayUpload(req, UploadService::kMain);
  EXPECT_FALSE(rep.status.ok());
  EXPECT_EQ(Int(rep.result, "RetCode"), http::kRetCallFailed);
  EXPECT_EQ(Str(rep.result, "Message"), rep.status.error().text);
  // An empty transferns list yields kRetNoTransferAddr with a fixed message. SetUp restores the
  // endpoint list for the next test.
  SetEndpoints("transferns", {});
  rep = RelayUpload(req, UploadService::kMain);
  EXPECT_EQ(Int(rep.result, "RetCode"), http::kRetNoTransferAddr);
  EXPECT_EQ(Str(rep.result, "Message"), "get transfer addr from zk failed");
}

}  // namespace
