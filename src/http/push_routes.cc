#include "http/push_routes.h"

#include "common/format.h"
#include "config/config.h"
#include "grpc/transfer.h"
#include "http/push_decode.h"
#include "http/upload.h"
#include "http/upload_decode.h"
#include "http/upload_result.h"
#include "log/log.h"

namespace http {
namespace {

// A body in a log line: at most 512 bytes of it, escaped, and its length when cut.
std::string LoggedBody(std::string_view body) { return QuoteForLog(body, 512); }

void UploadAnswer(Response& resp, int status, const UploadResult& r) {
  resp.Json(status, UploadResultToJson(r));
}

// A decoding stopped by the request's memory share: 413 when the body alone needs more than a
// request may hold, 503 when the agent is busy with other bodies.
int OverBudgetStatus(const Request& req, std::string_view route) {
  bool busy = req.memory && req.memory->refusal() == RequestMemory::Refusal::kBusy;
  WARNF("[http][%s] body refused: %s", route,
        busy ? "the request memory budget is spent" : "its decoding needs more memory than a request may hold");
  return busy ? 503 : 413;
}

std::function<bool(int64_t)> DecodeCharge(const Request& req) {
  return req.memory ? req.memory->DecodedCharge() : std::function<bool(int64_t)>();
}

}  // namespace

void Update(const Request& req, Response& resp) {
  std::string body;
  if (auto b = req.ReadBody(); b) {
    body = std::move(*b);
  } else if (b.error().text == kBodyTooLarge) {
    resp.Text(413, std::string(kBodyTooLarge));
    return;
  }
  const std::string logged = LoggedBody(body);  // decoding overwrites the body
  UpdateDecode d = DecodeUpdateBodyInPlace(body, DecodeCharge(req));
  if (d.over_budget) {
    int status = OverBudgetStatus(req, "Update");
    resp.Text(status, std::string(status == 503 ? kServerBusy : kBodyTooLarge));
    return;
  }
  switch (d.failure) {
    case UpdateDecodeFailure::kNotUnique:
      ERROR("[http][Update] value type is not unique", logged);
      resp.Text(400, "value type is not unique,valid is float64 or string");
      return;
    case UpdateDecodeFailure::kBadType:
      ERROR("[http][Update] value type is not int64 or string", logged);
      resp.Text(400, "value type is not float64 or string");
      return;
    case UpdateDecodeFailure::kNone: break;
  }
  auto empty = [](const auto& list) {
    for (const auto& m : list) {
      if (m.Metric.empty() || m.Endpoint.empty()) return true;
    }
    return false;
  };
  if (d.body.text_values ? empty(d.body.text) : empty(d.body.numeric)) {
    resp.Text(400, "metric and endpoint is null");
    return;
  }
  if (d.body.text_values) {
    if (!d.body.text.empty()) {
      if (auto s = StringUpdate(d.body.text); !s) {
        resp.Text(400, s.error().text);
        return;
      }
    }
  } else if (!d.body.numeric.empty()) {
    if (auto s = ::Update(d.body.numeric, 0); !s) {
      resp.Text(400, s.error().text);
      return;
    }
    if (!Config()->transfer.gray.empty()) {
      if (auto s = UpdateGary(d.body.numeric); !s) {
        resp.Text(400, s.error().text);
        return;
      }
    }
  }
  resp.Text(200, "success");
}

void Upload(const Request& req, Response& resp) {
  UploadResult r;
  auto body = req.ReadBody();
  if (!body) {
    r["Message"] = std::string("Error data");
    r["RetCode"] = kRetErrorData;
    ThirdPartFailedNum.fetch_add(1);
    if (body.error().text == kBodyTooLarge) {
      UploadAnswer(resp, 413, r);
      return;
    }
    ERRORF("[http][Upload] get raw data error: %v", body.error());
    UploadAnswer(resp, 400, r);
    return;
  }
  // Samples after the first refused one are read for form only.
  std::optional<SampleRefusal> bad;
  BatchDecodeOptions opts;
  opts.accept = [&bad](const MetricValue& m) {
    bad = CheckSample(m, kUploadRules);
    return !bad;
  };
  opts.charge = DecodeCharge(req);
  BatchDecode batch = DecodeTransferRequestInPlace(*body, opts);
  if (batch.over_budget) {
    r["Message"] = std::string("Error data");
    r["RetCode"] = kRetErrorData;
    ThirdPartFailedNum.fetch_add(1);
    UploadAnswer(resp, OverBudgetStatus(req, "Upload"), r);
    return;
  }
  if (!batch.status) {
    r["Message"] = std::string("Invalid data Format");
    r["RetCode"] = kRetInvalidFormat;
    ThirdPartFailedNum.fetch_add(1);
    ERRORF("[http][Upload] Invalid data Format: %v", batch.status.error());
    UploadAnswer(resp, 400, r);
    return;
  }
  TransferRequest& tr = batch.req;
  r["Total"] = batch.total;
  r["SessionId"] = tr.SessionId;
  if (batch.refused) {
    r["Message"] = std::string(bad->message);
    r["RetCode"] = bad->code;
    ThirdPartFailedNum.fetch_add(1);
    UploadAnswer(resp, 400, r);
    return;
  }
  const std::string session = tr.SessionId;
  UploadReply main = RelayUpload(tr, UploadService::kMain);
  if (!main.status) {
    ThirdPartFailedNum.fetch_add(1);
    UploadAnswer(resp, 400, main.result);
    return;
  }
  if (!Config()->transfer.gray.empty()) {
    UploadReply gray = RelayUpload(tr, UploadService::kGray);
    if (!gray.status) {
      ThirdPartGrayFailedNum.fetch_add(1);
      UploadAnswer(resp, 400, gray.result);
      return;
    }
  }
  r["SessionId"] = session;
  r["Message"] = std::string("ok");
  r["RetCode"] = int64_t{0};
  UploadAnswer(resp, 200, r);
}

void AddPushRoutes(RouteTable& t) {
  t.Add("POST", "/api/update", Access::kLocal, Update);
  t.Add("POST", "/api/upload", Access::kOpen, Upload);
}

}  // namespace http
