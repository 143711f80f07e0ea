// Fuzz target: the /api/upload body (the batch record decoder) and the sample checks in their
// order. A batch that passes the checks must satisfy each rule on every sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grpc/transfer.h"
#include "http/push_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto batch = ParseTransferRequestJson(body);
  if (!batch) return 0;
  auto bad = http::CheckUploadSamples(batch->MetricValues);
  if (bad) {
    if (bad->code < http::kRetMetricEndpointNull || bad->code > http::kRetTagsInvalid) std::abort();
    return 0;
  }
  for (const auto& m : batch->MetricValues) {
    if (m.Metric.empty() || m.Endpoint.empty() || m.Timestamp <= 0) std::abort();
    if (!http::ValidMetricName(m.Metric) || !http::ValidTags(m.Tags)) std::abort();
    if (m.Endpoint.find_first_of("\n|") != std::string::npos) std::abort();
  }
  return 0;
}
