// Fuzz target: the /api/upload body (the batch record decoded in place, straight from the parse)
// and the sample checks in their order. A batch that passes the checks must satisfy each rule
// on every sample, read back from the wire form it is held in. What the decoding holds is
// bounded by the body: kept samples are held in their wire form, which never takes more bytes
// than their text, so its peak, as charged, is at most the body's size; the run's own
// -malloc_limit_mb (tests/fuzz/http_upload_fuzz.options) bounds every allocation, charged or
// not, as -rss_limit_mb bounds the whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "grpc/transfer.h"
#include "grpc/transfer_wire.h"
#include "http/upload.h"
#include "http/upload_decode.h"
#include "http/upload_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<http::SampleRefusal> bad;
  int64_t held = 0, peak = 0;
  BatchDecodeOptions opts;
  opts.accept = [&bad](const MetricValueView& m) {
    bad = http::CheckSample(m, http::kUploadRules);
    return !bad;
  };
  opts.charge = [&](int64_t delta) {
    held += delta;
    peak = std::max(peak, held);
    return true;
  };
  BatchDecode d = DecodeTransferRequestInPlace(body, opts);
  FUZZ_CHECK(peak <= static_cast<int64_t>(size));
  FUZZ_CHECK(held >= 0);
  FUZZ_CHECK(d.batch.values->size() <= size);
  if (!d.status.ok()) return 0;
  FUZZ_CHECK(d.total >= d.batch.count);
  if (d.refused) {
    FUZZ_CHECK(bad.has_value() && d.batch.count == 0);
    FUZZ_CHECK(bad->code >= http::kRetMetricEndpointNull && bad->code <= http::kRetTagsInvalid);
    return 0;
  }
  std::vector<MetricValue> kept;
  FUZZ_CHECK(ReadSampleWire(*d.batch.values, [&kept](const MetricValueView& m) {
    kept.push_back(m.Copy());
    return true;
  }));
  FUZZ_CHECK(d.total == d.batch.count && d.total == static_cast<int64_t>(kept.size()));
  FUZZ_CHECK(!http::CheckSamples(kept, http::kUploadRules));
  for (const auto& m : kept) {
    FUZZ_CHECK(!m.Metric.empty() && !m.Endpoint.empty() && m.Timestamp > 0);
    FUZZ_CHECK(http::ValidMetricName(m.Metric) && http::ValidTags(m.Tags));
    FUZZ_CHECK(m.Endpoint.find_first_of("\n|") == std::string::npos);
  }
  return 0;
}
