// The timing rules of the send path as pure functions of their inputs and one random draw (64
// uniform bits): the back-off ladder and its jitter, the replay's recovery spread and pace. The
// agent draws from common/random; the fleet model (tools/fleet-sim) runs the same functions
// with a generator of its own.
#pragma once

#include <cstdint>

namespace send_timing {

// Jitter of every back-off length, per cent either side.
inline constexpr int kBackoffJitterPercent = 20;
// Jitter of the replay's pace, per cent either side (pace 20 s: 10 to 30 s).
inline constexpr int kPaceJitterPercent = 50;

// Uniform in [0, n) from a draw; 0 when n <= 0.
constexpr int64_t DrawBelow(int64_t n, uint64_t draw) {
  if (n <= 0) return 0;
  __extension__ using Uint128 = unsigned __int128;
  return static_cast<int64_t>((Uint128{draw} * static_cast<uint64_t>(n)) >> 64);
}

// base ± percent per cent, uniform over whole units: [base − span, base + span] with
// span = base × percent / 100. A base of 0 or less stays as it is.
constexpr int64_t JitterAround(int64_t base, int percent, uint64_t draw) {
  if (base <= 0) return base;
  const int64_t span = base * percent / 100;
  return base - span + DrawBelow(2 * span + 1, draw);
}

// The back-off ladder of a send path, seconds: 0 → 30 → 60 → 120 → 300, and 300 stays.
constexpr int64_t NextBackoffStep(int64_t step) {
  switch (step) {
    case 0: return 30;
    case 30: return 60;
    case 60: return 120;
    default: return 300;
  }
}

// The length of a back-off at a step of the ladder, seconds.
constexpr int64_t BackoffLength(int64_t step, uint64_t draw) {
  return JitterAround(step, kBackoffJitterPercent, draw);
}

// How long the replay of a path waits after its outage ended (or after the start), in
// thousandths of a second: uniform in [0, spread seconds).
constexpr int64_t ReplaySpreadMillis(int64_t spread_seconds, uint64_t draw) {
  return DrawBelow(spread_seconds * 1000, draw);
}

// The pause after each replay call, thousandths of a second: pace seconds ± 50 %.
constexpr int64_t ReplayPaceMillis(int64_t pace_seconds, uint64_t draw) {
  return JitterAround(pace_seconds * 1000, kPaceJitterPercent, draw);
}

}  // namespace send_timing
