/*
 * Draws many values from the random helpers and checks their ranges and spread: RandomBelow for
 * integers, RandomU64 across two threads, and RandomOffset, JitteredPeriod and BackoffPause for
 * durations. Each test only calls these functions and asserts on what they return, so the tests
 * need no order between them.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "common/task.h"

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
  // A bound of zero or below gives 0 instead of failing, and a bound of 1 has only 0 to give.
  EXPECT_EQ(RandomBelow(0), 0);
  EXPECT_EQ(RandomBelow(-3), 0);
  EXPECT_EQ(RandomBelow(1), 0);
  std::vector<int> seen(5);
  for (int i = 0; i < 2000; ++i) {
    int64_t v = RandomBelow(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen[v]++;
  }
  // 2000 draws over 5 values average 400 each. A floor of 250 catches a value that is never or
  // seldom hit and still leaves room for chance.
  for (int c : seen) EXPECT_GT(c, 250);
  // 2^62 checks that a very large bound still keeps every draw below it.
  int64_t big = int64_t{1} << 62;
  for (int i = 0; i < 100; ++i) ASSERT_LT(RandomBelow(big), big);
}

TEST(RandomBelow, ThreadsDrawDifferentSequences) {
  auto draw = [] {
    std::vector<uint64_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(RandomU64());
    return v;
  };
  std::vector<uint64_t> a, b;
  // Each thread draws its own four values. Equal vectors would mean both threads produced the same
  // sequence.
  std::thread t1([&] { a = draw(); });
  std::thread t2([&] { b = draw(); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

// Every jitter draw stays inside its stated range and the draws differ.
TEST(Jitter, DrawsStayInRangeAndVary) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<milliseconds()> draw;
    // lo and hi are the inclusive bounds that each draw from draw must fall within.
    int64_t lo, hi;  // inclusive
  };
  // Periods span period ± percent: 60000 ± 10 % gives 54000..66000, and 1805 ± 20 % gives 1805 ∓
  // 361, that is 1444..2166. A back-off bound doubles per attempt from the base: attempt 0 reaches
  // 1000, attempt 2 reaches 4000, and attempt 5 would reach 32000 but stops at the 30000 cap. A
  // base above the cap is cut to the cap.
  const Case kCases[] = {
      {"offset 60 s", [] { return RandomOffset(milliseconds(60000)); }, 0, 59999},
      {"offset 2 ms", [] { return RandomOffset(milliseconds(2)); }, 0, 1},
      {"period 60 s ± 10 %", [] { return JitteredPeriod(milliseconds(60000), 10); }, 54000, 66000},
      {"period 300 s ± 10 %", [] { return JitteredPeriod(milliseconds(300000), 10); }, 270000, 330000},
      {"period 1805 ms ± 20 %", [] { return JitteredPeriod(milliseconds(1805), 20); }, 1444, 2166},
      {"period ten years ± 10 %",
       [] { return JitteredPeriod(kLongestWait, 10); },
       kLongestWait.count() - kLongestWait.count() / 10, kLongestWait.count() + kLongestWait.count() / 10},
      {"back-off 1 s, first", [] { return BackoffPause(milliseconds(1000), 0, milliseconds(30000)); }, 0, 1000},
      {"back-off 1 s, third", [] { return BackoffPause(milliseconds(1000), 2, milliseconds(30000)); }, 0, 4000},
      {"back-off 1 s, capped", [] { return BackoffPause(milliseconds(1000), 5, milliseconds(30000)); }, 0, 30000},
      {"back-off 1 s, far past the cap", [] { return BackoffPause(milliseconds(1000), 62, milliseconds(60000)); }, 0, 60000},
      {"back-off base above cap", [] { return BackoffPause(milliseconds(5000), 0, milliseconds(2000)); }, 0, 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      int64_t v = c.draw().count();
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    EXPECT_GT(seen.size(), 1u);
    // Spread over the range, not stuck at one end: both outer quarters are reached.
    int64_t quarter = (c.hi - c.lo) / 4;
    EXPECT_LE(*seen.begin(), c.lo + quarter);
    EXPECT_GE(*seen.rbegin(), c.hi - quarter);
  }
  // Degenerate inputs give no pause rather than a negative or huge one.
  EXPECT_EQ(RandomOffset(milliseconds(0)).count(), 0);
  EXPECT_EQ(RandomOffset(milliseconds(-5)).count(), 0);
  EXPECT_EQ(JitteredPeriod(milliseconds(0), 10).count(), 0);
  // A zero percent returns the period unchanged.
  EXPECT_EQ(JitteredPeriod(milliseconds(500), 0).count(), 500);
  EXPECT_EQ(BackoffPause(milliseconds(0), 3, milliseconds(1000)).count(), 0);
  // A zero cap gives no pause, even with a 1000 ms base.
  EXPECT_EQ(BackoffPause(milliseconds(1000), 3, milliseconds(0)).count(), 0);
}
