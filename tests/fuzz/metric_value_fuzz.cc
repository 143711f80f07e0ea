// The sample JSON form (spool lines, pushed samples, the upload mode's data). The first input
// byte picks the case:
//   even: the rest is JSON text for the readers (one object, and an array); a sample they
//         accept is written and read back unchanged;
//   odd:  the rest builds a sample directly (value from 8 raw bytes, strings split at NUL); a
//         sample the writer writes is read back, and the second write is the first one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "define/metric_value.h"
#include "fuzz/fuzz_support.h"

namespace {

void CheckRoundTrip(const MetricValue& m) {
  std::string json = MetricValueToJson(m);
  if (!std::isfinite(m.Value)) {
    FUZZ_CHECK(json.empty());
    return;
  }
  FUZZ_CHECK(!json.empty());
  auto back = ParseMetricValueJson(json);
  if (!back) std::fprintf(stderr, "written: %s\nread: %s\n", json.c_str(), back.error().text.c_str());
  FUZZ_CHECK(back.ok());
  // The writer may replace what JSON cannot carry (invalid UTF-8); after one pass it is stable.
  std::string again = MetricValueToJson(*back);
  if (again != json) std::fprintf(stderr, "first: %s\nsecond: %s\n", json.c_str(), again.c_str());
  FUZZ_CHECK(again == json);
  FUZZ_CHECK(back->Value == m.Value);
  FUZZ_CHECK(back->Timestamp == m.Timestamp && back->Frequency == m.Frequency);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietAgentLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode % 2 == 0) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = ParseMetricValueJson(text);
    if (m) CheckRoundTrip(*m);
    static MetricValueReader reader;
    auto arr = reader.ParseArray(text);
    if (arr) {
      for (const auto& s : *arr) CheckRoundTrip(s);
    }
    return 0;
  }
  if (size < 24) return 0;
  MetricValue m;
  std::memcpy(&m.Value, data, 8);
  std::memcpy(&m.Timestamp, data + 8, 8);
  std::memcpy(&m.Frequency, data + 16, 8);
  auto parts = SplitInput(data + 24, size - 24, '\0');
  parts.resize(5);
  m.Metric = parts[0];
  m.Endpoint = parts[1];
  m.Tags = parts[2];
  m.MetricType = parts[3];
  CheckRoundTrip(m);
  return 0;
}
