/*
 * Draws uniform random numbers from a per-thread splitmix64 state and shapes them into bounded
 * integers, jittered periods and back-off pauses. The shaping itself lives in the header's pure
 * functions BelowFromDraw and JitterFromDraw, so each wrapper only supplies RandomU64's next draw.
 */
#include "common/random.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace {

uint64_t Seed() {
  std::random_device rd;
  // Two 32-bit entropy draws fill the high and low halves, and the steady clock is mixed in as
  // well.
  uint64_t s = (uint64_t{rd()} << 32) ^ rd();
  return s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// splitmix64: a full-period 64-bit generator with one word of state.
uint64_t RandomU64() {
  // Seeded on each thread's first call, so threads never share state.
  thread_local uint64_t state = Seed();
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int64_t RandomBelow(int64_t n) { return BelowFromDraw(n, RandomU64()); }

int RandInt(int n) { return static_cast<int>(RandomBelow(n)); }

std::chrono::milliseconds RandomOffset(std::chrono::milliseconds period) {
  return std::chrono::milliseconds(RandomBelow(period.count()));
}

std::chrono::milliseconds JitteredPeriod(std::chrono::milliseconds period, int percent) {
  if (period.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(JitterFromDraw(period.count(), percent, RandomU64()));
}

std::chrono::milliseconds BackoffPause(std::chrono::milliseconds base, int attempt,
                                       std::chrono::milliseconds cap) {
  if (base.count() <= 0 || cap.count() <= 0) return std::chrono::milliseconds(0);
  int64_t bound = std::min(base.count(), cap.count());
  // Example: base 100, cap 1000, attempt 5 gives 200, 400, 800, then 1000 (800 exceeds 500, so cap
  // is taken), and the loop stops; doubling never overflows past cap.
  for (int i = 0; i < attempt && bound < cap.count(); ++i) {
    bound = bound > cap.count() / 2 ? cap.count() : bound * 2;
  }
  // The +1 lets the bound itself be drawn, so the range is closed.
  return std::chrono::milliseconds(RandomBelow(bound + 1));
}
