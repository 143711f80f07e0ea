#include "http/upload.h"

#include "http/upload_result.h"

namespace http {
namespace {

bool HasMetricAndEndpoint(const MetricValue& m) { return !m.Metric.empty() && !m.Endpoint.empty(); }
bool PlainEndpoint(const MetricValue& m) {
  return m.Endpoint.find_first_of("\n|") == std::string::npos;
}
bool PatternMetricName(const MetricValue& m) { return ValidMetricName(m.Metric); }
bool PositiveTimestamp(const MetricValue& m) { return m.Timestamp > 0; }
bool PairTags(const MetricValue& m) { return ValidTags(m.Tags); }

constexpr SampleRule kMetricAndEndpoint{kRetMetricEndpointNull, "metric or endpoint is null",
                                        HasMetricAndEndpoint};
constexpr SampleRule kEndpointChars{kRetEndpointInvalid,
                                    "Endpoint contains invalid character, /n or |", PlainEndpoint};
constexpr SampleRule kMetricName{kRetMetricInvalid, "metric invalid", PatternMetricName};
constexpr SampleRule kTimestamp{kRetTimestampInvalid, "timestamp invalid, less than or equal zero",
                                PositiveTimestamp};
constexpr SampleRule kTags{kRetTagsInvalid, "tags invalid, not in a=b format", PairTags};

constexpr SampleRule kUploadList[] = {kMetricAndEndpoint, kEndpointChars, kMetricName, kTimestamp,
                                      kTags};
constexpr SampleRule kMiniHostList[] = {kMetricAndEndpoint, kEndpointChars, kTimestamp};

}  // namespace

const SampleRules kUploadRules = kUploadList;
const SampleRules kMiniHostRules = kMiniHostList;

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

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

std::optional<SampleRefusal> CheckSample(const MetricValue& m, SampleRules rules) {
  for (const SampleRule& r : rules) {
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

}  // namespace http
