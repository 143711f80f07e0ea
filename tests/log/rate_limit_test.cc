// The limiter of repeated log lines, on a clock the test moves.
#include "log/rate_limit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct TestClock {
  LogLimiter::Clock::time_point t{std::chrono::hours(1)};
  std::function<LogLimiter::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

}  // namespace

TEST(LogLimiter, FirstOccurrenceThenACountPerPeriod) {
  TestClock clock;
  LogLimiter limiter(300s, clock.fn());
  EXPECT_EQ(limiter.Allow("a"), 0);  // the first occurrence goes out
  for (int i = 0; i < 299; ++i) {
    clock.t += 1s;
    EXPECT_FALSE(limiter.Allow("a").has_value()) << i;
  }
  clock.t += 1s;
  EXPECT_EQ(limiter.Allow("a"), 299);  // five minutes later, with the count held back
  clock.t += 10s;
  EXPECT_FALSE(limiter.Allow("a").has_value());
  clock.t += 1h;
  EXPECT_EQ(limiter.Allow("a"), 1);
}

TEST(LogLimiter, KeysAreIndependentAndBounded) {
  TestClock clock;
  LogLimiter limiter(300s, clock.fn());
  EXPECT_EQ(limiter.Allow("dir/notes.txt"), 0);
  EXPECT_EQ(limiter.Allow("dir/other"), 0);
  EXPECT_FALSE(limiter.Allow("dir/notes.txt").has_value());
  // Many distinct keys at once: the ones beyond the bound share one entry.
  int allowed = 0;
  for (size_t i = 0; i < LogLimiter::kMaxKeys + 100; ++i) {
    if (limiter.Allow("k" + std::to_string(i))) ++allowed;
  }
  EXPECT_EQ(allowed, static_cast<int>(LogLimiter::kMaxKeys) - 2 + 1);
  // Once they have been quiet for a period they are forgotten and new keys get their line.
  clock.t += 301s;
  EXPECT_EQ(limiter.Allow("fresh"), 0);
}

TEST(LogLimiter, RepeatNote) {
  EXPECT_EQ(RepeatNote(0), "");
  EXPECT_EQ(RepeatNote(42), " (42 similar lines held back)");
}
