#include "common/random.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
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
  for (int c : seen) EXPECT_GT(c, 250);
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
  std::thread t1([&] { a = draw(); });
  std::thread t2([&] { b = draw(); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}
