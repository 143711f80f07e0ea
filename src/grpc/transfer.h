// The transfer client: every sample the agent produces or relays leaves through one of these
// calls to "/talvex.Transfer/Update" or "/talvex.Transfer/StringUpdate". None retries by
// itself; retries, spooling and retry counting belong to the callers. gRPC-free header.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

// One sample whose value is text (the StringUpdate record).
struct StringMetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  std::string Value;
  int64_t Timestamp = 0;

  bool operator==(const StringMetricValue&) const = default;
};

// A batch as a local client hands it over (the body of the upload route): relayed with the
// caller's own token.
struct TransferRequest {
  std::string SessionId;
  std::string Ip;
  std::vector<MetricValue> MetricValues;
  std::string Token;
};

// The JSON form of a batch; zero and empty fields are left out. The token is written only
// when with_token is set (spool lines never need it; log lines must never carry it).
std::string TransferRequestToJson(const TransferRequest& req, bool with_token);

// Result map of the upload calls: key -> integer or text. Rendered as a JSON object by
// UploadResultToJson (keys in byte order).
using UploadValue = std::variant<int64_t, std::string>;
using UploadResult = std::map<std::string, UploadValue>;
std::string UploadResultToJson(const UploadResult& r);

struct UploadReply {
  Status status;
  UploadResult result;
};

// Sends one batch to the main transfer service over a pooled connection (retry = attempt
// number; only attempt 0 logs the request). An empty batch succeeds without a call.
Status Update(const std::vector<MetricValue>& batch, int retry);
// Sends one batch to the gray transfer service over a per-call connection (an empty batch is
// sent too).
Status UpdateGary(const std::vector<MetricValue>& batch);
// Sends one text-valued batch to the main transfer service over a per-call connection.
Status StringUpdate(const std::vector<StringMetricValue>& batch);
// Relays a local client's request (filled in place: empty Ip and SessionId are set) to the
// main transfer service. The result map carries "Total", "Valid", "Invalid", "SessionId",
// "Message", "RetCode" as the outcome requires.
UploadReply ThirdPartUpload(TransferRequest& req, int retry);
// The same against the gray transfer service ("SessionID" key, never "RetCode").
UploadReply ThirdPartGaryUpload(TransferRequest& req, int retry);

// Result codes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetConnectFailed = 110106;
inline constexpr int64_t kRetTokenEmpty = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;
