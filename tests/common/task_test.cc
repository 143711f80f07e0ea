#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>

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
