// Fuzz target: the /api/upload body (the batch record decoded in place, straight from the parse)
// and the sample checks in their order. A batch that passes the checks must satisfy each rule
// on every sample. What the decoding holds is bounded by the body: its peak, as charged, is at
// most 16 bytes per body byte and a few records (kept samples have a "Metric" and an "Endpoint",
// at least 29 bytes of text each, and cost one record and their texts, with the list's growth);
// the run's own -malloc_limit_mb (tests/fuzz/http_upload_fuzz.options) bounds every allocation,
// charged or not, as -rss_limit_mb bounds the whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "grpc/transfer.h"
#include "http/upload.h"
#include "http/upload_decode.h"
#include "http/upload_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<http::SampleRefusal> bad;
  int64_t held = 0, peak = 0;
  BatchDecodeOptions opts;
  opts.accept = [&bad](const MetricValue& m) {
    bad = http::CheckSample(m, http::kUploadRules);
    return !bad;
  };
  opts.charge = [&](int64_t delta) {
    held += delta;
    peak = std::max(peak, held);
    return true;
  };
  BatchDecode d = DecodeTransferRequestInPlace(body, opts);
  FUZZ_CHECK(peak <= static_cast<int64_t>(16 * size + 8192));
  FUZZ_CHECK(held >= 0);
  if (!d.status.ok()) return 0;
  FUZZ_CHECK(d.total >= static_cast<int64_t>(d.req.MetricValues.size()));
  if (d.refused) {
    FUZZ_CHECK(bad.has_value() && d.req.MetricValues.size() == 1);
    FUZZ_CHECK(bad->code >= http::kRetMetricEndpointNull && bad->code <= http::kRetTagsInvalid);
    return 0;
  }
  FUZZ_CHECK(d.total == static_cast<int64_t>(d.req.MetricValues.size()));
  FUZZ_CHECK(!http::CheckSamples(d.req.MetricValues, http::kUploadRules));
  for (const auto& m : d.req.MetricValues) {
    FUZZ_CHECK(!m.Metric.empty() && !m.Endpoint.empty() && m.Timestamp > 0);
    FUZZ_CHECK(http::ValidMetricName(m.Metric) && http::ValidTags(m.Tags));
    FUZZ_CHECK(m.Endpoint.find_first_of("\n|") == std::string::npos);
  }
  return 0;
}
