// Name-service figures: the cost of choosing an endpoint (GetName, GetNameBatch) and how long a
// connection attempt takes to fail when every address refuses (production timings).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "utils/nameservice/name_container.h"
#include "utils/zookeeper/zk_conn.h"

namespace {

NameContainer& Filled(int n) {
  static NameContainer c;
  std::vector<std::string> paths;
  std::vector<talvex::NameNodeContent> recs;
  for (int i = 0; i < n; ++i) {
    paths.push_back("/bench/i" + std::to_string(i));
    talvex::NameNodeContent r;
    r.set_ip("10.0.0." + std::to_string(i + 1));
    r.set_port(8433);
    recs.push_back(r);
  }
  c.SetNameBatch("transferns", paths, recs);
  return c;
}

void BM_GetName(benchmark::State& state) {
  NameContainer& c = Filled(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.GetName("transferns"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetName)->Arg(3)->Arg(50)->ThreadRange(1, 2);

void BM_GetNameBatch(benchmark::State& state) {
  NameContainer& c = Filled(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.GetNameBatch("transferns"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNameBatch)->Arg(3)->Arg(50);

// Free loopback ports that refuse connections (nothing listens on the discard range here).
std::string Refusing(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(9 + 2 * i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {1, 2, 3}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = GetZkInstance(Refusing(n));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("refused connect, %d address(es): %.2f s until \"%s\"\n", n, s,
                r ? "connected?!" : r.error().text.c_str());
  }
  return 0;
}
