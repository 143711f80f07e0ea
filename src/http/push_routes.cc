/*
 * Answers POST /api/update and /api/upload. Update gets a body it may overwrite (the request's own
 * or a copy) and decodes it in place, charging the request's memory share. Decode failures become
 * plain-text 400s, and a list holding an empty Metric or Endpoint is refused. Otherwise it
 * forwards text values with StringUpdate, or numeric ones with ::Update and, when gray targets are
 * configured, UpdateGary. Upload hands the request to UploadBatch.
 */
#include "http/push_routes.h"

#include <functional>

#include "common/format.h"
#include "config/config.h"
#include "grpc/transfer.h"
#include "http/push_decode.h"
#include "http/upload.h"
#include "log/log.h"

namespace http {
namespace {

// A body in a log line: at most 512 bytes of it, escaped, and its length when cut.
std::string LoggedBody(std::string_view body) { return QuoteForLog(body, 512); }

}  // namespace

HttpAnswer Update(const AnswerRequest& req) {
  if (!req.body) {
    if (req.body_error == kBodyTooLarge) return TextAnswer(413, std::string(kBodyTooLarge));
  }
  std::string copy;
  std::string* body = req.writable_body;
  if (!body) body = &copy.assign(req.body.value_or(std::string_view()));
  const std::string logged = LoggedBody(*body);  // decoding overwrites the body
  UpdateDecode d =
      DecodeUpdateBodyInPlace(*body, req.memory ? req.memory->DecodedCharge() : std::function<bool(int64_t)>());
  // This is checked before the failure switch because a stopped decoding also reports kBadType,
  // and it must answer 503 or 413 rather than 400.
  if (d.over_budget) {
    int status = OverBudgetStatus(req.memory, "Update");
    return TextAnswer(status, std::string(status == 503 ? kServerBusy : kBodyTooLarge));
  }
  switch (d.failure) {
    case UpdateDecodeFailure::kNotUnique:
      ERROR("[http][Update] value type is not unique", logged);
      return TextAnswer(400, "value type is not unique,valid is float64 or string");
    case UpdateDecodeFailure::kBadType:
      ERROR("[http][Update] value type is not int64 or string", logged);
      return TextAnswer(400, "value type is not float64 or string");
    case UpdateDecodeFailure::kNone: break;
  }
  auto empty = [](const auto& list) {
    for (const auto& m : list) {
      if (m.Metric.empty() || m.Endpoint.empty()) return true;
    }
    return false;
  };
  // The decoder keeps records up to and including the first with an empty Metric or Endpoint, so
  // this check sees it. One such record refuses the whole list, and nothing is forwarded.
  if (d.body.text_values ? empty(d.body.text) : empty(d.body.numeric)) {
    return TextAnswer(400, "metric and endpoint is null");
  }
  if (d.body.text_values) {
    if (!d.body.text.empty()) {
      if (auto s = StringUpdate(d.body.text); !s) return TextAnswer(400, s.error().text);
    }
  } else if (!d.body.numeric.empty()) {
    if (auto s = ::Update(d.body.numeric, 0); !s) return TextAnswer(400, s.error().text);
    // Gray forwarding runs only after the main forward succeeded. Its failure still answers 400.
    if (!Config()->transfer.gray.empty()) {
      if (auto s = UpdateGary(d.body.numeric); !s) return TextAnswer(400, s.error().text);
    }
  }
  return TextAnswer(200, "success");
}

HttpAnswer Upload(const AnswerRequest& req) { return UploadBatch(kApiUpload, req); }

void AddPushRoutes(RouteTable& t) {
  t.Add("POST", "/api/update", Access::kLocal, AnswerRoute(Update));
  t.Add("POST", "/api/upload", Access::kOpen, AnswerRoute(Upload));
}

}  // namespace http
