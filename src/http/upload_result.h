// The answers of the upload routes: the result codes, the result map ("Total", "Valid",
// "Invalid", "SessionId", "Message", "RetCode" as the outcome requires), its JSON form, and the
// relay of a batch to a transfer service with what came of it told in that map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "common/error.h"
#include "grpc/transfer.h"
#include "http/answer.h"

namespace http {

// Result codes ("RetCode") of the upload routes and the other bare-metal routes, one name each.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;           // the body could not be read
inline constexpr int64_t kRetInvalidFormat = 110102;       // the body is not what the route reads
inline constexpr int64_t kRetMetricEndpointNull = 110103;  // a sample without metric or endpoint
inline constexpr int64_t kRetEmptyPoint = 110104;          // a batch without samples
inline constexpr int64_t kRetNoTransferAddr = 110105;      // no transfer service address
inline constexpr int64_t kRetConnectFailed = 110106;       // no channel to it
inline constexpr int64_t kRetTokenEmpty = 110107;          // a batch without token
inline constexpr int64_t kRetCallFailed = 110108;          // the transfer call failed
inline constexpr int64_t kRetAllInvalid = 110109;          // the service refused every sample
inline constexpr int64_t kRetEndpointInvalid = 110110;     // a line feed or "|" in an endpoint
inline constexpr int64_t kRetMetricInvalid = 110111;       // a metric name out of the pattern
inline constexpr int64_t kRetTimestampInvalid = 110112;    // a timestamp of 0 or less
inline constexpr int64_t kRetTagsInvalid = 110113;         // tags not in a=b form
inline constexpr int64_t kRetUpstreamFailed = 110114;      // a heartbeat-service call failed

// Result map of the upload routes: key -> integer or text. Rendered as a JSON object by
// UploadResultToJson (keys in byte order).
using UploadValue = std::variant<int64_t, std::string>;
using UploadResult = std::map<std::string, UploadValue>;
std::string UploadResultToJson(const UploadResult& r);

// The JSON answer of a result map, and of one with only "Message" and "RetCode".
HttpAnswer ResultAnswer(int status, const UploadResult& r);
HttpAnswer CodeAnswer(int status, const char* message, int64_t code);

struct UploadReply {
  Status status;
  UploadResult result;
};

enum class UploadService { kMain, kGray };

// Relays a local client's request (filled in place: empty Ip and SessionId are set) to the main
// or the gray transfer service. The map carries "Total", the session id as received
// ("SessionId"; "SessionID" for the gray service), "Valid" and "Invalid" counts, and a
// "Message" and, from the main service only, a "RetCode" when the relay failed or the service
// refused samples (an empty batch: "empty point", with a status that is not an error).
UploadReply RelayUpload(WireBatch& req, UploadService to);

}  // namespace http
