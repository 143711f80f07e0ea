// The send path's timing rules: the jitter bounds of the back-off ladder and the replay's
// spread and pace, and the replay held while the live sends fail, then spread and paced after
// the recovery, for one pipeline and for six side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "cache/receive_data.h"
#include "cache/send_timing.h"
#include "cache_test_util.h"
#include "common/random.h"

using namespace cachetest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Every call the pipeline made: when, how many samples, whether it was accepted.
struct CallLog {
  struct Call {
    Clock::time_point at;
    std::vector<MetricValue> batch;
    bool ok;
  };
  std::mutex mu;
  std::vector<Call> calls;

  Sender Wrap(Sender inner) {
    return Sender{
        [this, inner](const std::vector<MetricValue>& b, int k) {
          Status st = inner.Update(b, k);
          std::lock_guard l(mu);
          calls.push_back({Clock::now(), b, bool(st)});
          return st;
        },
        inner.UpdateGary,
    };
  }
  size_t size() {
    std::lock_guard l(mu);
    return calls.size();
  }
  std::vector<Call> Snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
};

// Samples numbered from `from`, in batches of `size`.
std::vector<MetricValue> Batch(int from, int size) { return Samples(from, size); }

}  // namespace

TEST(SendTiming, LadderSteps) {
  const struct {
    int64_t from, to;
  } kSteps[] = {{0, 30}, {30, 60}, {60, 120}, {120, 300}, {300, 300}};
  for (const auto& c : kSteps) EXPECT_EQ(send_timing::NextBackoffStep(c.from), c.to) << c.from;
}

TEST(SendTiming, JitterStaysWithinItsBoundsAndVaries) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct Case {
    const char* name;
    std::function<int64_t(uint64_t)> draw;
    int64_t lo, hi;  // inclusive
  } kCases[] = {
      {"back-off 30 s", [](uint64_t d) { return send_timing::BackoffLength(30, d); }, 24, 36},
      {"back-off 60 s", [](uint64_t d) { return send_timing::BackoffLength(60, d); }, 48, 72},
      {"back-off 120 s", [](uint64_t d) { return send_timing::BackoffLength(120, d); }, 96, 144},
      {"back-off 300 s", [](uint64_t d) { return send_timing::BackoffLength(300, d); }, 240, 360},
      {"replay spread 300 s (ms)", [](uint64_t d) { return send_timing::ReplaySpreadMillis(300, d); },
       0, 299999},
      {"replay pace 20 s (ms)", [](uint64_t d) { return send_timing::ReplayPaceMillis(20, d); },
       10000, 30000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The extreme draws reach the ends of the range, no further.
    EXPECT_EQ(c.draw(0), c.lo);
    EXPECT_EQ(c.draw(kMax), c.hi);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      int64_t v = c.draw(RandomU64());
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    EXPECT_GT(seen.size(), 10u);
  }
  // Nothing to spread: no wait, and no jitter on a zero length.
  EXPECT_EQ(send_timing::ReplaySpreadMillis(0, kMax), 0);
  EXPECT_EQ(send_timing::ReplayPaceMillis(0, kMax), 0);
  EXPECT_EQ(send_timing::BackoffLength(0, kMax), 0);
}

TEST(Replay, HeldWhileLiveSendsFailThenSpreadAndPaced) {
  TempDir tmp;
  const std::string dir = tmp / "spool";
  Install({.size = 100000, .splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  CallLog log;
  FakeClock clock;
  PipelineOptions o;
  o.sender = log.Wrap(up.sender());
  o.pause_unit = 2ms;  // spread up to 0.6 s, pace 20 to 60 ms
  o.now = clock.fn();
  o.replay_period = 10ms;
  ReceiveData rd(100, o);
  int seq = 0;
  auto send = [&](int n) {
    for (auto& m : Batch(seq, n)) rd.appendData(m);
    seq += n;
    rd.sendData();
  };
  // The outage: a window of ten failed sends, then five batches spooled during the back-off.
  up.fail = true;
  for (int i = 0; i < 15; ++i) send(300);
  ASSERT_EQ(up.calls(), 30);
  ASSERT_EQ(CountLines(Slurp(dir + "/" + ListNames(dir).at(0))), 4500u);
  // The file is eligible, the back-off over, but the live sends still fail: no replay call.
  clock.Advance(61);
  rd.FillPointTimmer(dir);
  send(10);  // one attempt, failing; spooled to a new file
  EXPECT_EQ(up.calls(), 31);
  EXPECT_FALSE(WaitUntil([&] { return up.calls() > 31; }, 500ms));
  EXPECT_TRUE(rd.spool().gate(false).live_failing());

  // Recovery: the first live success ends the outage; the replay follows after its spread.
  up.fail = false;
  const auto recovered = Clock::now();
  send(10);
  EXPECT_EQ(up.calls(), 32);
  EXPECT_EQ(rd.spool().gate(false).recoveries(), 1);
  EXPECT_LT(rd.spool().gate(false).last_spread(), 600ms);
  ASSERT_TRUE(WaitUntil([&] { return up.received().size() == 4510; }, 20s));
  // Chunks of a thousand in the file's order: 1000 × 4 and 500.
  auto calls = log.Snapshot();
  std::vector<size_t> replayed;
  for (size_t i = 32; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].ok);
    EXPECT_GE(calls[i].at, recovered);
    replayed.push_back(calls[i].batch.size());
  }
  EXPECT_EQ(replayed, (std::vector<size_t>{1000, 1000, 1000, 1000, 500}));
  // Every spooled sample of the closed file arrived once; the newer file waits its turn.
  std::map<std::string, int> count;
  for (const auto& m : up.received()) count[MetricValueToJson(m)]++;
  for (int i = 0; i < 4500; ++i) ASSERT_EQ(count[MetricValueToJson(Sample(i))], 1) << i;
  ASSERT_TRUE(WaitUntil([&] { return ListNames(dir).size() == 1; }));
  EXPECT_EQ(CountLines(Slurp(dir + "/" + ListNames(dir).at(0))), 10u);
}

TEST(Replay, SixPipelinesSpreadTheirFirstReplayCallsAfterTheRecovery) {
  // Six agents' pipelines against services that fail and recover together. One pause unit
  // stands for one second: 10 ms, so the recovery spread of 300 s takes up to 3 s here.
  constexpr auto kUnit = 10ms;
  constexpr int kAgents = 6;
  TempDir tmp;
  // What the outage left in each agent's spool: 1500 samples in a closed file. The window
  // that fails here drops its own batches (resend disabled), so the six can fail at once.
  Install({.size = 100000, .resend = false, .splittime = 60});
  FakeClock clock;
  struct Agent {
    ScriptedUpstream up;
    CallLog log;
    std::unique_ptr<ReceiveData> rd;
    std::string dir;
  };
  std::vector<std::unique_ptr<Agent>> agents;
  for (int a = 0; a < kAgents; ++a) {
    auto ag = std::make_unique<Agent>();
    ag->dir = tmp / ("spool" + std::to_string(a));
    std::filesystem::create_directories(ag->dir);
    WriteSpool(ag->dir + "/" + std::to_string(clock.t - 100), Samples(0, 1500));
    PipelineOptions o;
    o.sender = ag->log.Wrap(ag->up.sender());
    o.pause_unit = kUnit;
    o.now = clock.fn();
    o.replay_period = 10ms;
    ag->rd = std::make_unique<ReceiveData>(100, o);
    ag->up.fail = true;
    agents.push_back(std::move(ag));
  }
  // The outage: each agent's window of ten sends fails (three attempts each).
  {
    std::vector<std::jthread> outage;
    for (auto& ag : agents) {
      outage.emplace_back([&rd = *ag->rd] {
        for (int i = 0; i < 10; ++i) {
          rd.appendData(Sample(100000 + i));
          rd.sendData();
        }
      });
    }
  }
  for (auto& ag : agents) {
    ASSERT_TRUE(ag->rd->MainBackoff().failing);
    ag->rd->FillPointTimmer(ag->dir);
  }
  EXPECT_FALSE(WaitUntil([&] {
    for (auto& ag : agents) {
      if (ag->up.calls() != 30) return true;
    }
    return false;
  }, 300ms));

  // The services come back; each agent's next live send succeeds at about the same moment.
  clock.Advance(61);
  const auto recovered = Clock::now();
  for (auto& ag : agents) {
    ag->up.fail = false;
    ag->rd->appendData(Sample(200000));
    ag->rd->sendData();
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& ag : agents) {
      if (ag->up.received().size() != 1501) return false;
    }
    return true;
  }, 25s));
  std::vector<double> first;  // seconds of the agents' clock (pause units) after the recovery
  std::set<int64_t> spreads;
  for (auto& ag : agents) {
    auto calls = ag->log.Snapshot();
    ASSERT_EQ(calls.size(), 33u);
    // Call 30 is the live send that succeeded; the replay's two calls follow it.
    EXPECT_EQ(calls[30].batch, std::vector<MetricValue>{Sample(200000)});
    first.push_back(std::chrono::duration<double>(calls[31].at - recovered) / kUnit);
    std::map<std::string, int> count;
    for (const auto& m : ag->up.received()) count[MetricValueToJson(m)]++;
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(count[MetricValueToJson(Sample(i))], 1) << i;
    EXPECT_TRUE(WaitUntil([&] { return ListNames(ag->dir).empty(); }));
    const ReplayGate& gate = ag->rd->spool().gate(false);
    EXPECT_EQ(gate.recoveries(), 1);
    EXPECT_LT(gate.last_spread(), 300 * kUnit);
    spreads.insert(gate.last_spread().count());
  }
  // Each agent drew its own wait.
  EXPECT_GT(spreads.size(), 1u);
  std::sort(first.begin(), first.end());
  std::printf("[replay] first replay calls of %d agents, s after the recovery (1 s = %lld ms):",
              kAgents, static_cast<long long>(kUnit.count()));
  for (double f : first) std::printf(" %.0f", f);
  std::printf("; spread over %.0f s\n", first.back() - first.front());
  for (auto& ag : agents) ag->rd.reset();
}
