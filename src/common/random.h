// Uniform random numbers for jitter, job ids and the choice of an endpoint; not for secrets.
// Each thread keeps an 8-byte generator state (seeded from the system's entropy and the clock),
// so every task thread pays nothing for it beyond one word of thread-local storage.
#pragma once

#include <chrono>
#include <cstdint>

uint64_t RandomU64();

// The draws below as pure functions of 64 uniform random bits, for timing rules that a model
// replays with a generator of its own (tools/fleet-sim).
// Uniform in [0, n) from draw (multiply-shift; the bias is below n / 2^64); 0 when n <= 0.
constexpr int64_t BelowFromDraw(int64_t n, uint64_t draw) {
  if (n <= 0) return 0;
  __extension__ using Uint128 = unsigned __int128;
  return static_cast<int64_t>((Uint128{draw} * static_cast<uint64_t>(n)) >> 64);
}
// base ± percent %, uniform over whole units in [base - span, base + span] with
// span = base * percent / 100 (split so that no base overflows); percent is held to 0-100.
// A base of 0 or less stays as it is.
constexpr int64_t JitterFromDraw(int64_t base, int percent, uint64_t draw) {
  if (base <= 0) return base;
  const int64_t p = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  const int64_t span = base / 100 * p + base % 100 * p / 100;
  return base - span + BelowFromDraw(2 * span + 1, draw);
}

// Uniform in [0, n); 0 when n <= 0.
int64_t RandomBelow(int64_t n);

// Uniform in [0, n) as an int (pauses in whole units); 0 when n <= 0.
int RandInt(int n);

// Jitter of the calls to shared services (ZooKeeper, the transfer and heartbeat services), so
// that hosts started together, or hit by the same outage, spread out instead of calling in step.
// Every pause and period of such a call is drawn by one of these three.

// A random phase: uniform in [0, period) (whole milliseconds); 0 when period <= 0.
std::chrono::milliseconds RandomOffset(std::chrono::milliseconds period);

// period ± percent %: uniform in [period - period*percent/100, period + period*percent/100].
std::chrono::milliseconds JitteredPeriod(std::chrono::milliseconds period, int percent);

// Full-jitter back-off: the pause after failed attempt number `attempt` (0 for the first),
// uniform in [0, min(cap, base * 2^attempt)].
std::chrono::milliseconds BackoffPause(std::chrono::milliseconds base, int attempt,
                                       std::chrono::milliseconds cap);
