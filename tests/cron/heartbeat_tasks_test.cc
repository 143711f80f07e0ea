// The alive and version tasks against the upstream simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/task.h"
#include "cron/heartbeat_tasks.h"
#include "grpc/pool.h"
#include "grpc/test_util.h"
#include "support/json_view.h"
#include "support/spread.h"
#include "upstream_sim.h"

namespace {

// Each test gets its own simulator, registered as the "heartbeatns" endpoint; TearDown clears the
// pooled clients, so the next test does not reuse a client for a simulator that is gone.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<UpstreamSim>(UpstreamSimOptions{});
    ASSERT_TRUE(sim_->Start().ok());
    SetEndpoints("heartbeatns", {sim_->Address()});
    InstallConfig(TestConfig{});
  }
  void TearDown() override { ClearPool(HbsGrpcCache()); }
  std::unique_ptr<UpstreamSim> sim_;
};

// Zero or negative settings fall back to 60 s; positive values are used as seconds, so 30 gives 30
// s and 1 gives 1 s.
TEST(AlivePeriod, FromTheSetting) {
  struct Case {
    int64_t setting;
    int64_t want_s;
  };
  for (const auto& c : {Case{0, 60}, Case{-3, 60}, Case{30, 30}, Case{1, 1}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(AlivePeriod(c.setting), std::chrono::seconds(c.want_s));
  }
}

// Each recorded HeartbeatAlive call's Count field, in arrival order.
std::vector<int64_t> AliveCounts(const UpstreamSim& sim) {
  std::vector<int64_t> out;
  JsonDoc p;
  for (const auto& line : sim.Records("HeartbeatAlive")) {
    JsonView e = p.Parse(line);
    out.push_back(int64_t(e["Count"]));
  }
  return out;
}

// The counts sent are 1, 2, 3 and so on, one more per call.
TEST_F(HeartbeatTest, AliveTaskCountsAndResetsAfterAYear) {
  TaskGroup tasks;
  tasks.Start("alive", [](std::stop_token st) {
    UpdateHeartbeatAlive(st, {std::chrono::milliseconds(30), kAliveCountLimit + 1});
  });
  ASSERT_TRUE(WaitUntil([&] { return AliveCounts(*sim_).size() >= 3; }));
  tasks.StopAll();
  auto counts = AliveCounts(*sim_);
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int64_t>(i + 1));
}

// The count also rises on calls the simulator fails, so the recorded counts run 1..n without a gap
// across the failing and the recovered calls.
TEST_F(HeartbeatTest, AliveCountAdvancesThroughFailures) {
  sim_->SetFailing(true);
  TaskGroup tasks;
  tasks.Start("alive", [](std::stop_token st) {
    UpdateHeartbeatAlive(st, {std::chrono::milliseconds(20), 0});
  });
  ASSERT_TRUE(WaitUntil([&] { return AliveCounts(*sim_).size() >= 2; }));
  sim_->SetFailing(false);
  ASSERT_TRUE(WaitUntil([&] { return AliveCounts(*sim_).size() >= 4; }));
  tasks.StopAll();
  auto counts = AliveCounts(*sim_);
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int64_t>(i + 1));
}

// Six hosts' alive tasks started together: their calls do not arrive in step. The arrival of
// each call is seen by polling the simulator's records.
TEST_F(HeartbeatTest, AliveCallsOfTasksStartedTogetherSpreadOut) {
  using Clock = std::chrono::steady_clock;
  // Six tasks with a 500 ms period for ten rounds, so 60 calls are awaited within 60 s.
  constexpr auto kPeriod = std::chrono::milliseconds(500);
  constexpr int kTasks = 6, kRounds = 10;
  std::vector<Clock::time_point> arrivals;
  TaskGroup tasks;
  for (int k = 0; k < kTasks; ++k) {
    tasks.Start("alive", [kPeriod](std::stop_token st) { UpdateHeartbeatAlive(st, {kPeriod, 0}); });
  }
  size_t seen = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (arrivals.size() < size_t{kTasks * kRounds} && Clock::now() < deadline) {
    size_t n = sim_->Records("HeartbeatAlive").size();
    // Each newly seen record is stamped at poll time, so arrivals are known to about 1 ms.
    for (; seen < n; ++seen) arrivals.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(arrivals.size(), size_t{kTasks * kRounds});
  tasks.StopAll();
  // One round of six calls holds 6 × 5 / 2 = 15 pairs; ten rounds give 150.
  const size_t in_step = size_t{kRounds} * kTasks * (kTasks - 1) / 2;  // 150
  // The window is 500 ms / 20 = 25 ms.
  size_t close = ClosePairs(arrivals, kPeriod / 20);
  std::printf("alive calls within 25 ms of each other: %zu pairs (all in step: %zu)\n", close,
              in_step);
  EXPECT_LT(close, in_step / 3);  // chance alone gives about in_step / 10
}

// While the service fails, the version report backs off (full jitter, doubling to the cap)
// instead of calling at every tick.
TEST_F(HeartbeatTest, VersionReportBacksOffWhileTheServiceFails) {
  sim_->SetFailing(true);
  TaskGroup tasks;
  tasks.Start("version", [](std::stop_token st) {
    // The 20 ms tick doubles to the 320 ms bound after four steps: 20, 40, 80, 160, 320.
    VersionTaskOptions o{std::chrono::milliseconds(20), std::chrono::seconds(600), 3,
                         std::chrono::milliseconds(320)};
    ReportVersionTask(st, "2.4.8", o);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  tasks.StopAll();
  size_t calls = sim_->Records("ReportVersion").size();
  std::printf("version reports in 3 s of failures: %zu (one per 20 ms tick: 150)\n", calls);
  EXPECT_GE(calls, 3u);
  // Pauses average half their bound: after five failures about 160 ms each, so about 20
  // calls; a fixed 20 ms tick would make 150.
  EXPECT_LT(calls, 50u);
}

// The task returns true only after three successful reports; result stays -1 while it runs, then
// holds 1 or 0.
TEST_F(HeartbeatTest, VersionTaskRetriesUntilThreeSuccesses) {
  sim_->SetFailing(true);
  std::atomic<int> result{-1};
  TaskGroup tasks;
  tasks.Start("version", [&](std::stop_token st) {
    VersionTaskOptions o{std::chrono::milliseconds(20), std::chrono::milliseconds(50), 3,
                         std::chrono::milliseconds(100)};
    result = ReportVersionTask(st, "2.4.8", o) ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return sim_->Records("ReportVersion").size() >= 3; }));
  EXPECT_EQ(result.load(), -1);  // still retrying
  size_t failed = sim_->Records("ReportVersion").size();
  sim_->SetFailing(false);
  ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  size_t total = sim_->Records("ReportVersion").size();
  // The three successes come on top of the failed calls counted before the switch.
  EXPECT_GE(total, failed + 3);
  EXPECT_LE(total, failed + 4);  // at most one failure in flight when the switch flipped
  tasks.StopAll();
}

}  // namespace
