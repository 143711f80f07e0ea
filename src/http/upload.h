// The upload routes (POST /api/upload on the local API, POST /upload on the bare-metal
// listener): one way from a body to its answer, the batch relayed at once to the transfer
// service (never queued or spooled), with what sets each route apart (its sample rules, its
// answers and log lines) in an UploadRoute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "define/metric_value.h"
#include "http/answer.h"

namespace http {

// The metric-name pattern: lowercase letters and digits in at least three groups joined by
// single "." or "_" (^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$).
bool ValidMetricName(std::string_view name);
// The tag rule: empty, or no ':' and a first '=' that is neither the first nor the last
// character.
bool ValidTags(std::string_view tags);

// One rule of a sample, with the result code and text of a sample that breaks it.
struct SampleRule {
  int64_t code;
  const char* message;
  bool (*passes)(const MetricValueView& m);
};
using SampleRules = std::span<const SampleRule>;

// /api/upload: a metric and an endpoint (110103), no line feed or "|" in the endpoint (110110),
// the metric-name pattern (110111), a timestamp above 0 (110112), the tag rule (110113).
extern const SampleRules kUploadRules;
// The bare-metal /upload: the same without the metric-name pattern and the tag rule.
extern const SampleRules kMiniHostRules;

struct SampleRefusal {
  int64_t code;
  const char* message;
  size_t index;  // the refused sample
};
// The first rule, in the list's order, that m breaks (index 0).
std::optional<SampleRefusal> CheckSample(const MetricValueView& m, SampleRules rules);
// The first refusal of the first sample that breaks a rule; nothing when every sample passes.
std::optional<SampleRefusal> CheckSamples(const std::vector<MetricValue>& samples,
                                          SampleRules rules);

// What sets one upload route apart.
struct UploadRoute {
  const char* name;   // in log lines: "[http][<name>] ..."
  SampleRules rules;  // a sample's checks, in order
  int too_large_status;  // a body over the size limit: 413 or 400
  bool count_refusals;   // ThirdPartFailedNum counts the route's own refusals, not only relays
  // Every refusal logged at ERROR, the refused sample and a failed relay included, and a
  // decoding over the request's share of memory answered 503 (the budget is spent) or
  // too_large_status. Otherwise only unreadable bodies and bad formats are logged, and such a
  // decoding is answered by OverBudgetStatus.
  bool log_refusals;
  const char* ip_suffix;  // null: relayed with the caller's Ip; else under `ip` + ip_suffix
  bool gray;              // relayed to the gray transfer service too when one is configured
};
// /api/upload: 413, every refusal counted, the caller's Ip, the gray service followed.
extern const UploadRoute kApiUpload;
// The bare-metal /upload: 400, only failed relays counted, `ip`-minihost, the main service only.
extern const UploadRoute kMiniHostUpload;

// Reads req's body as a batch (in place when req lends its bytes; charged to req.memory),
// checks its samples by the route's rules up to the first refused one, relays it and answers
// with the result map: 200 "ok" (RetCode 0) with "Total" and "SessionId", or 400 with the code
// of what failed ("Error data" 110101: the body could not be read; "Invalid data Format"
// 110102: not a batch; a rule's code and text; the relay's own map).
HttpAnswer UploadBatch(const UploadRoute& route, const AnswerRequest& req);

}  // namespace http
