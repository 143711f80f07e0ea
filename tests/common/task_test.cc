/*
 * Checks the task helpers. A TaskGroup starts named threads that each get a stop token, and
 * StopAll ends them and empties the group. SleepSeconds and Ticker::Wait return false once stop is
 * requested. SecondsToMillis and SaturatingTimes clamp to kLongestWait instead of wrapping.
 * Jittered tickers spread their ticks, which ClosePairs counts from the tick times gathered on
 * several threads.
 */
#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/spread.h"

TEST(TaskGroup, StopEndsLongSleepsPromptly) {
  TaskGroup g;
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  g.Start("sleeper", [&](std::stop_token st) {
    while (SleepSeconds(st, 3600)) ++passes;
    ended = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  // StopAll comes right after Start, so the hour-long sleep must end on the stop request. ended
  // being true afterwards shows StopAll waited for the task.
  g.StopAll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(passes, 0);
  // 30 s is far below the 3600 s sleep, so only a wake on stop passes this check.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(g.size(), 0u);
}

TEST(Ticker, TicksUntilStopped) {
  TaskGroup g;
  std::atomic<int> ticks{0};
  g.Start("ticker", [&](std::stop_token st) {
    Ticker t(std::chrono::milliseconds(5));
    while (t.Wait(st)) ++ticks;
  });
  while (ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g.StopAll();
  EXPECT_GE(ticks, 3);
}

TEST(SaturatingTimes, NeverWraps) {
  using namespace std::chrono_literals;
  EXPECT_EQ(SecondsToMillis(60), 60000ms);
  EXPECT_EQ(SecondsToMillis(0), 0ms);
  EXPECT_EQ(SecondsToMillis(-5), 0ms);
  EXPECT_EQ(SecondsToMillis(INT64_MAX), kLongestWait);
  // INT64_MAX / 1000 + 1 is the smallest seconds value whose milliseconds exceed int64, so it
  // clamps as well.
  EXPECT_EQ(SecondsToMillis(INT64_MAX / 1000 + 1), kLongestWait);
  EXPECT_EQ(SaturatingTimes(5ms, 4), 20ms);
  EXPECT_EQ(SaturatingTimes(1000ms, int64_t{1} << 62), kLongestWait);
  // A ticker built from a huge period waits instead of firing at once.
  Ticker t(SecondsToMillis(INT64_MAX));
  std::stop_source stop;
  std::thread th([&] { EXPECT_FALSE(t.Wait(stop.get_token())); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  th.join();
}

// Six tickers started together: fixed ones tick in step, jittered ones spread out (a random
// first offset, then period ± 10 % each).
TEST(Ticker, JitteredTickersStartedTogetherDoNotTickInStep) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  constexpr int kTasks = 6, kRounds = 12;
  auto close_pairs = [&](TickSpread spread) {
    std::vector<std::vector<Clock::time_point>> ticks(kTasks);
    {
      std::vector<std::jthread> tasks;
      for (int k = 0; k < kTasks; ++k) {
        tasks.emplace_back([&, k] {
          Ticker t(kPeriod, spread);
          // An empty stop token is never stopped, so each thread records exactly kRounds ticks.
          for (int i = 0; i < kRounds && t.Wait({}); ++i) ticks[k].push_back(Clock::now());
        });
      }
    }  // joined once every task had its ticks
    std::vector<Clock::time_point> all;
    for (const auto& v : ticks) all.insert(all.end(), v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{kTasks * kRounds});
    // Counts pairs of ticks within 10 ms of each other (200 ms / 20).
    return ClosePairs(all, kPeriod / 20);
  };
  // With all six tickers in step, each of the 12 rounds gives 6·5/2 = 15 close pairs, and 12·15 =
  // 180.
  const size_t in_step = size_t{kRounds} * kTasks * (kTasks - 1) / 2;  // 180
  size_t fixed = close_pairs(TickSpread::kFixed);
  size_t jittered = close_pairs(TickSpread::kJittered);
  std::printf("pairs of ticks within %lld ms: fixed %zu, jittered %zu (all in step: %zu)\n",
              static_cast<long long>((kPeriod / 20).count()), fixed, jittered, in_step);
  EXPECT_GT(fixed, in_step / 2);     // the statistic sees tasks in step
  EXPECT_LT(jittered, in_step / 3);  // chance alone gives about in_step / 10
}
