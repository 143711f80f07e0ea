// The answers of the upload routes: the result map ("Total", "Valid", "Invalid", "SessionId",
// "Message", "RetCode" as the outcome requires), its JSON form, and the relay of a batch to a
// transfer service with what came of it told in that map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "common/error.h"
#include "grpc/transfer.h"

namespace http {

// Result codes of a relay to the main transfer service ("RetCode").
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetConnectFailed = 110106;
inline constexpr int64_t kRetTokenEmpty = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// Result map of the upload routes: key -> integer or text. Rendered as a JSON object by
// UploadResultToJson (keys in byte order).
using UploadValue = std::variant<int64_t, std::string>;
using UploadResult = std::map<std::string, UploadValue>;
std::string UploadResultToJson(const UploadResult& r);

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
UploadReply RelayUpload(TransferRequest& req, UploadService to);

}  // namespace http
