#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

TEST(TaskGroup, StopEndsLongSleepsPromptly) {
  TaskGroup g;
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  g.Start("sleeper", [&](std::stop_token st) {
    while (SleepSeconds(st, 3600)) ++passes;
    ended = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  g.StopAll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(passes, 0);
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
