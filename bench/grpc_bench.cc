// Upstream transport figures: Update throughput over a pooled connection and UpdateGary over
// per-call connections (1,000-sample batches to the in-process simulator on loopback), and the
// cost of choosing the heartbeat server (the ring is built afresh for every call).
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "grpc/pool.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "proto/name_node.pb.h"
#include "upstream_sim.h"
#include "utils/nameservice/name_container.h"

namespace {

// Creates one simulator on first use and shares it across all benchmarks; it is never deleted and
// the process aborts if it fails to start. Both name services resolve to the simulator's port, so
// Update and UpdateGary reach it.
UpstreamSim* Sim() {
  static UpstreamSim* sim = [] {
    SetLogLevel("ERROR");
    auto cfg = ParseConfig(
        R"({"ip":"10.1.2.3","transfer":{"timeout":10,"token":"tok1234567"},)"
        R"("package":{"size":1000,"frequency":10,"queuelen":1000}})");
    SetConfig(*cfg);
    UpstreamSimOptions o;
    o.keep_records = false;  // measure the client, not the recording
    auto* s = new UpstreamSim(o);
    if (!s->Start().ok()) std::abort();
    talvex::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(static_cast<uint32_t>(s->port()));
    nameContainer().SetNameBatch("transferns", {"/b/t"}, {n});
    nameContainer().SetNameBatch("transfergray", {"/b/g"}, {n});
    return s;
  }();
  return sim;
}

std::vector<MetricValue> Batch(size_t n) {
  std::vector<MetricValue> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = NewMetricValue("sys.host.cpu.usage", "gauge", "core=" + std::to_string(i), 12.5);
    b[i].Endpoint = "10.1.2.3";
    b[i].Timestamp = 1700000000;
    b[i].Frequency = 60;
  }
  return b;
}

// Clearing the records each iteration stops the simulator's state from growing. Items per run are
// iterations times batch size; with Arg(1000), for example, 500 iterations count 500000 items.
void BM_UpdatePooled(benchmark::State& state) {
  auto* sim = Sim();
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!Update(batch, 1).ok()) state.SkipWithError("Update failed");
    sim->ClearRecords();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdatePooled)->Arg(1)->Arg(1000)->UseRealTime();

void BM_UpdateGrayPerCall(benchmark::State& state) {
  auto* sim = Sim();
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!UpdateGary(batch).ok()) state.SkipWithError("UpdateGary failed");
    sim->ClearRecords();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateGrayPerCall)->Arg(1000)->UseRealTime();

void BM_HeartbeatRingPick(benchmark::State& state) {
  std::set<std::string> eps;
  for (int i = 0; i < state.range(0); ++i) eps.insert("10.0.0." + std::to_string(i) + ":9000");
  for (auto _ : state) {
    HashRing ring(eps);
    benchmark::DoNotOptimize(ring.Get("10.1.2.3"));
  }
}
BENCHMARK(BM_HeartbeatRingPick)->Arg(2)->Arg(20);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
