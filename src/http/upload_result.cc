/*
 * Builds the upload answers: RelayUpload sends a batch to the main or gray transfer service and
 * records the outcome in a result map, which UploadResultToJson renders and ResultAnswer or
 * CodeAnswer wrap as a JSON answer.
 */
#include "http/upload_result.h"

#include "common/json.h"

namespace http {
namespace {

// A failed relay step becomes its RetCode; kSent gives 0.
int64_t RelayCode(RelayStep step) {
  switch (step) {
    case RelayStep::kEmpty: return kRetEmptyPoint;
    case RelayStep::kNoToken: return kRetTokenEmpty;
    case RelayStep::kNoAddress: return kRetNoTransferAddr;
    case RelayStep::kNoChannel: return kRetConnectFailed;
    case RelayStep::kCallFailed: return kRetCallFailed;
    case RelayStep::kAllInvalid: return kRetAllInvalid;
    case RelayStep::kSent: break;
  }
  return 0;
}

}  // namespace

std::string UploadResultToJson(const UploadResult& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // std::map iterates in key byte order, so "Message" precedes "RetCode".
  for (const auto& [k, v] : r) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  return out;
}

HttpAnswer ResultAnswer(int status, const UploadResult& r) {
  return JsonAnswer(status, UploadResultToJson(r));
}

HttpAnswer CodeAnswer(int status, const char* message, int64_t code) {
  return ResultAnswer(status, UploadResult{{"Message", std::string(message)}, {"RetCode", code}});
}

UploadReply RelayUpload(WireBatch& req, UploadService to) {
  const bool gray = to == UploadService::kGray;
  const int64_t count = req.count;
  UploadReply rep;
  UploadResult& r = rep.result;
  r["Total"] = count;
  r[gray ? "Invalid" : "Valid"] = int64_t{0};
  r[gray ? "SessionID" : "SessionId"] = req.SessionId;  // as received
  RelayOutcome out = gray ? ThirdPartGaryUpload(req, 0) : ThirdPartUpload(req, 0);
  rep.status = out.status;
  switch (out.step) {
    case RelayStep::kSent:
      // Invalid and Message appear only when some samples were refused: with Total 10 and invalid
      // 3, Valid is 7.
      if (out.invalid > 0) {
        r["Invalid"] = out.invalid;
        r["Message"] = out.message;
      }
      r["Valid"] = count - out.invalid;
      return rep;
    // An empty batch returns here, so the message below is never set; the gray map gets neither
    // key.
    case RelayStep::kEmpty:
      if (!gray) {
        r["Message"] = std::string("empty point");
        r["RetCode"] = kRetEmptyPoint;
      }
      return rep;
    case RelayStep::kAllInvalid: r["Invalid"] = out.invalid; break;
    default: break;
  }
  // Every other step carries the relay's message, and only the main service adds a RetCode.
  r["Message"] = out.message;
  if (!gray) r["RetCode"] = RelayCode(out.step);
  return rep;
}

}  // namespace http
