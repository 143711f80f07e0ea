// JSON form of the sample: writing and reading on one core.
#include <benchmark/benchmark.h>

#include "define/metric_value.h"

namespace {

// The fields are positional. Tags cycle over eight devices, while the value and timestamp grow
// with i.
MetricValue Sample(int i) {
  return MetricValue{"sys.host.disk.io.read.bytes", "10.12.13.14", "device=sda" + std::to_string(i % 8),
                     12345.6 + i, 1700000000 + i, "gauge", 60};
}

// clear() keeps the reserved 1 MiB, so each iteration measures appending 1000 newline-terminated
// lines rather than growing the buffer.
void BM_WriteSample(benchmark::State& state) {
  std::vector<MetricValue> v;
  for (int i = 0; i < 1000; ++i) v.push_back(Sample(i));
  std::string out;
  out.reserve(1 << 20);
  for (auto _ : state) {
    out.clear();
    for (const auto& m : v) {
      AppendMetricValueJson(out, m);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteSample);

// The lines are encoded once, outside the timed loop, and a single reader parses all of them.
void BM_ReadSampleLine(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(MetricValueToJson(Sample(i)));
  MetricValueReader r;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto m = r.Parse(l);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadSampleLine);

}  // namespace

BENCHMARK_MAIN();
