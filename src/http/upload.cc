/*
 * Validates and relays uploaded sample batches for two routes. Each rule pairs a predicate with a
 * return code and message; rules run in list order, and the first one that fails decides the
 * refusal. UploadBatch reads the body and decodes it in place, with CheckSample as the accept hook
 * and decoded memory charged to the request's share. It then relays the batch to the main service
 * and, when the route allows it and a gray target is configured, to the gray service. The two
 * UploadRoute values differ in rules, too-large status, counting or logging of refusals, and
 * whether the batch's Ip is rewritten.
 */
#include "http/upload.h"

#include "config/config.h"
#include "grpc/stats.h"
#include "http/upload_decode.h"
#include "http/upload_result.h"
#include "log/log.h"

namespace http {
namespace {

bool HasMetricAndEndpoint(const MetricValueView& m) { return !m.Metric.empty() && !m.Endpoint.empty(); }
bool PlainEndpoint(const MetricValueView& m) {
  return m.Endpoint.find_first_of("\n|") == std::string_view::npos;
}
bool PatternMetricName(const MetricValueView& m) { return ValidMetricName(m.Metric); }
bool PositiveTimestamp(const MetricValueView& m) { return m.Timestamp > 0; }
bool PairTags(const MetricValueView& m) { return ValidTags(m.Tags); }

constexpr SampleRule kMetricAndEndpoint{kRetMetricEndpointNull, "metric or endpoint is null",
                                        HasMetricAndEndpoint};
constexpr SampleRule kEndpointChars{kRetEndpointInvalid,
                                    "Endpoint contains invalid character, /n or |", PlainEndpoint};
constexpr SampleRule kMetricName{kRetMetricInvalid, "metric invalid", PatternMetricName};
constexpr SampleRule kTimestamp{kRetTimestampInvalid, "timestamp invalid, less than or equal zero",
                                PositiveTimestamp};
constexpr SampleRule kTags{kRetTagsInvalid, "tags invalid, not in a=b format", PairTags};

// The emptiness rule comes first, so a sample with an empty metric or endpoint is refused with
// that message rather than the name-pattern one.
constexpr SampleRule kUploadList[] = {kMetricAndEndpoint, kEndpointChars, kMetricName, kTimestamp,
                                      kTags};
// The mini-host list skips the metric-name and tags checks.
constexpr SampleRule kMiniHostList[] = {kMetricAndEndpoint, kEndpointChars, kTimestamp};

}  // namespace

const SampleRules kUploadRules = kUploadList;
const SampleRules kMiniHostRules = kMiniHostList;

const UploadRoute kApiUpload{.name = "Upload",
                             .rules = kUploadList,
                             .too_large_status = 413,
                             .count_refusals = true,
                             .log_refusals = false,
                             .ip_suffix = nullptr,
                             .gray = true};
// A too-large body answers 400 here. Refusals are logged but not counted, the Ip becomes the
// configured ip plus "-minihost", and there is no gray relay.
const UploadRoute kMiniHostUpload{.name = "Upload4MiniHost",
                                  .rules = kMiniHostList,
                                  .too_large_status = 400,
                                  .count_refusals = false,
                                  .log_refusals = true,
                                  .ip_suffix = "-minihost",
                                  .gray = false};

// Only lowercase letters, digits, '.' and '_' are allowed, with no separator first, last or
// doubled, and at least two separators. "cpu.idle.avg" passes; "cpu.idle", "cpu..idle.x",
// "Cpu.a.b" and the empty name fail.
bool ValidMetricName(std::string_view name) {
  int separators = 0;
  bool prev_sep = true;  // a separator may not open the name
  for (char c : name) {
    bool sep = c == '.' || c == '_';
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!sep && !word) return false;
    if (sep) {
      if (prev_sep) return false;
      ++separators;
    }
    prev_sep = sep;
  }
  return !prev_sep && separators >= 2;
}

// Empty tags pass and any ':' fails. Only the first '=' is looked at, and it must be neither the
// first nor the last character: "a=b" passes, while "=b" and "a=" fail.
bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

std::optional<SampleRefusal> CheckSample(const MetricValueView& m, SampleRules rules) {
  for (const SampleRule& r : rules) {
    // The index is left at 0 here; CheckSamples sets it to the sample's position.
    if (!r.passes(m)) return SampleRefusal{r.code, r.message, 0};
  }
  return std::nullopt;
}

std::optional<SampleRefusal> CheckSamples(const std::vector<MetricValue>& samples,
                                          SampleRules rules) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (auto bad = CheckSample(samples[i], rules)) {
      bad->index = i;
      return bad;
    }
  }
  return std::nullopt;
}

HttpAnswer UploadBatch(const UploadRoute& route, const AnswerRequest& req) {
  // The route's own refusals, before anything is relayed.
  auto refuse = [&route](HttpAnswer a) {
    if (route.count_refusals) ThirdPartFailedNum.fetch_add(1);
    return a;
  };
  if (!req.body) {
    // A too-large body is recognised by its error text alone. It is logged only on logging routes
    // and answered with the route's too_large_status; any other read failure answers 400.
    bool too_large = req.body_error == kBodyTooLarge;
    if (!too_large || route.log_refusals) {
      ERRORF("[http][%s] get raw data error: %v", route.name, BodyError(req));
    }
    return refuse(CodeAnswer(too_large ? route.too_large_status : 400, "Error data", kRetErrorData));
  }
  // Decoded in place (the body's own bytes when the server lends them); samples after the first
  // refused one are read for form only.
  std::string copy;
  std::string* text = req.writable_body;
  // Decoding rewrites the text, so a body the server did not lend is copied first.
  if (!text) text = &copy.assign(*req.body);
  std::optional<SampleRefusal> bad;
  BatchDecodeOptions opts;
  // bad holds the result of the most recent check; returning false marks that sample refused.
  opts.accept = [&bad, &route](const MetricValueView& m) {
    bad = CheckSample(m, route.rules);
    return !bad;
  };
  if (req.memory) opts.charge = req.memory->DecodedCharge();
  BatchDecode decoded = DecodeTransferRequestInPlace(*text, opts);
  if (decoded.over_budget) {
    int status;
    // Logging routes pick the status themselves: 503 when the shared budget is spent, otherwise
    // too_large_status.
    if (route.log_refusals) {
      bool busy = req.memory && req.memory->refusal() == RequestMemory::Refusal::kBusy;
      ERRORF("[http][%s] get raw data error: %v", route.name,
             busy ? "the request memory budget is spent" : "request body too large once decoded");
      status = busy ? 503 : route.too_large_status;
    } else {
      status = OverBudgetStatus(req.memory, route.name);  // logs at WARN: 503 or 413
    }
    return refuse(CodeAnswer(status, "Error data", kRetErrorData));
  }
  if (!decoded.status) {
    ERRORF("[http][%s] Invalid data Format: %v", route.name, decoded.status.error().text);
    return refuse(CodeAnswer(400, "Invalid data Format", kRetInvalidFormat));
  }
  // The samples are held in their wire form now: the body's bytes are given back before the
  // relay, which may take a while.
  std::string().swap(*text);
  WireBatch& batch = decoded.batch;
  UploadResult answer;
  answer["Total"] = decoded.total;
  answer["SessionId"] = batch.SessionId;
  if (route.ip_suffix) batch.Ip = Config()->ip.Get() + route.ip_suffix;
  if (decoded.refused) {
    // The answer carries the first refused sample's message and code together with Total and
    // SessionId.
    answer["Message"] = std::string(bad->message);
    answer["RetCode"] = bad->code;
    if (route.log_refusals) {
      ERRORF("[http][%s]%s, check data failed, %v, data: %v", route.name, batch.SessionId, "<nil>",
             MetricValueToJson(decoded.refused_sample));
    }
    return refuse(ResultAnswer(400, answer));
  }

  UploadReply main = RelayUpload(batch, UploadService::kMain);
  if (!main.status) {
    // A failed main relay is counted on every route, even one that does not count refusals, and is
    // answered with the relay's own result.
    ThirdPartFailedNum.fetch_add(1);
    if (route.log_refusals) {
      ERRORF("[%s]%s, %s ThirdPartUpload failed, err: %s", route.name, batch.SessionId, batch.Ip,
             main.status.error().text);
    }
    return ResultAnswer(400, main.result);
  }
  if (route.gray && !Config()->transfer.gray.empty()) {
    // Gray runs only after the main relay succeeded. A gray failure still answers 400, although
    // the main service already took the batch.
    UploadReply gray = RelayUpload(batch, UploadService::kGray);
    if (!gray.status) {
      ThirdPartGrayFailedNum.fetch_add(1);
      return ResultAnswer(400, gray.result);
    }
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = kRetOk;
  return ResultAnswer(200, answer);
}

}  // namespace http
