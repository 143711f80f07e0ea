// The upload routes (POST /api/upload on the local API, POST /upload on the bare-metal
// listener): the rules a sample of an uploaded batch must pass, as one list per route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "define/metric_value.h"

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
  bool (*passes)(const MetricValue& m);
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
std::optional<SampleRefusal> CheckSample(const MetricValue& m, SampleRules rules);
// The first refusal of the first sample that breaks a rule; nothing when every sample passes.
std::optional<SampleRefusal> CheckSamples(const std::vector<MetricValue>& samples,
                                          SampleRules rules);

}  // namespace http
