// The pipeline against the local upstream simulator over loopback, through the real transfer
// client: an outage and its recovery, and an orderly stop followed by a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>

#include "cache/receive_data.h"
#include "cache_test_util.h"
#include "upstream_received.h"
#include "grpc/transfer.h"
#include "support/json_view.h"
#include "upstream_sim.h"

using namespace cachetest;

namespace {

// The real transfer client behind a gate, so the test can switch the simulator between
// failing and working while no call is on the way.
struct GatedSender {
  std::shared_mutex gate;
  Sender sender() {
    return Sender{
        [this](const std::vector<MetricValue>& b, int retry) {
          std::shared_lock l(gate);
          return Update(b, retry);
        },
        [this](const std::vector<MetricValue>& b) {
          std::shared_lock l(gate);
          return UpdateGary(b);
        },
    };
  }
};

std::string Key(const MetricValue& m) { return MetricValueToJson(m); }

}  // namespace

TEST(PipelineE2E, OutageThenRecoveryDeliversEverySampleExactlyOnce) {
  TempDir tmp;
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start().ok());
  const std::string dir = tmp / "resend";
  Install({.size = 25, .frequency = 1, .queuelen = 10000, .splittime = 1, .retention = 86400,
           .datadir = dir, .transfer_addr = sim.Address(), .timeout = 5});
  sim.SetFailing(true);

  GatedSender gated;
  PipelineOptions o;
  o.sender = gated.sender();
  o.pause_unit = std::chrono::milliseconds(1);
  o.replay_period = std::chrono::milliseconds(20);
  // The clock, which the test moves past the back-off at the recovery.
  std::atomic<int64_t> skipped{0};
  o.now = [&] { return static_cast<int64_t>(std::time(nullptr)) + skipped.load(); };
  ReceiveData rd(10000, o);
  rd.StoreMetricValue(10000);
  rd.PackageDataTimer(1);
  rd.FillPointTimmer(dir);

  // About four seconds of samples during the outage; watch the spool files come and go.
  std::set<std::string> names_seen;
  const int64_t t_start = std::time(nullptr);
  int produced = 0;
  for (int step = 0; step < 40; ++step) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(rd.Enqueue(Sample(produced++)));
    for (const auto& n : ListNames(dir)) names_seen.insert(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WaitUntil([&] { return rd.QueueLen() == 0 && rd.BatchLen() == 0; }));
  for (const auto& n : ListNames(dir)) names_seen.insert(n);
  const int64_t t_end = std::time(nullptr);
  EXPECT_EQ(rd.MainBackoff().step, 30);  // ten failed sends closed the first window
  // The replay holds while the live sends fail.
  EXPECT_TRUE(rd.spool().gate(false).live_failing());

  // Files are named by the second of their creation and a new one starts once the newest is
  // older than resend.splittime.
  ASSERT_GE(names_seen.size(), 2u);
  std::vector<int64_t> secs;
  for (const auto& n : names_seen) {
    auto v = ParseSpoolName(n);
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_GE(*v, t_start);
    EXPECT_LE(*v, t_end);
    secs.push_back(*v);
  }
  std::sort(secs.begin(), secs.end());
  for (size_t i = 1; i < secs.size(); ++i) EXPECT_GT(secs[i] - secs[i - 1], 1);

  // Recovery, once the back-off is over.
  {
    std::unique_lock l(gated.gate);
    sim.ClearRecords();
    sim.SetFailing(false);
    skipped = rd.MainBackoff().length + 1;
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd.Enqueue(Sample(produced++)));
  ASSERT_TRUE(WaitUntil([&] { return Received(sim).size() >= static_cast<size_t>(produced); }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return ListNames(dir).empty(); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto got = Received(sim);
  ASSERT_EQ(got.size(), static_cast<size_t>(produced));
  std::map<std::string, int> count;
  for (const auto& m : got) count[Key(m)]++;
  for (int i = 0; i < produced; ++i) {
    ASSERT_EQ(count[Key(Sample(i))], 1) << i;
  }
}

TEST(PipelineE2E, OrderlyStopThenRestartDeliversEverySample) {
  TempDir tmp;
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start().ok());
  const std::string dir = tmp / "resend";
  Install({.size = 100, .frequency = 3600, .queuelen = 10000, .splittime = 1, .datadir = dir,
           .transfer_addr = sim.Address()});
  PipelineOptions o;
  o.pause_unit = std::chrono::milliseconds(1);
  o.replay_period = std::chrono::milliseconds(20);
  {
    ReceiveData rd(10000, o);
    rd.StoreMetricValue(10000);
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(rd.Enqueue(Sample(i)));
    ASSERT_TRUE(WaitUntil([&] { return Received(sim).size() == 200; }));
    ASSERT_TRUE(WaitUntil([&] { return rd.BatchLen() == 50; }));
    // The stop signal: 50 samples wait in the batch for the timer.
    EXPECT_EQ(rd.FlushToSpool(std::chrono::seconds(2)), 50u);
  }
  EXPECT_EQ(CountLines(Slurp(dir + "/" + ListNames(dir).at(0))), 50u);
  // The next start replays them.
  ReceiveData rd(10000, o);
  rd.FillPointTimmer(dir);
  ASSERT_TRUE(WaitUntil([&] { return Received(sim).size() == 250; }));
  ASSERT_TRUE(WaitUntil([&] { return ListNames(dir).empty(); }));
  EXPECT_EQ(Received(sim), Samples(0, 250));
}
