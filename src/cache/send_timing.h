// The timing rules of the send path as pure functions of their inputs and one random draw (64
// uniform bits, drawn as common/random's pure forms draw them): the back-off ladder and its
// jitter, the replay's recovery spread and pace. The agent draws from common/random; the fleet
// model (tools/fleet-sim) runs the same functions with a generator of its own.
#pragma once

#include <cstdint>

#include "common/random.h"

namespace send_timing {

// Jitter of every back-off length, per cent either side.
inline constexpr int kBackoffJitterPercent = 20;
// Jitter of the replay's pace, per cent either side (pace 20 s: 10 to 30 s).
inline constexpr int kPaceJitterPercent = 50;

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
  return JitterFromDraw(step, kBackoffJitterPercent, draw);
}

// How long the replay of a path waits after its outage ended (or after the start), in
// thousandths of a second: uniform in [0, spread seconds).
constexpr int64_t ReplaySpreadMillis(int64_t spread_seconds, uint64_t draw) {
  return BelowFromDraw(spread_seconds * 1000, draw);
}

// The pause after each replay call, thousandths of a second: pace seconds ± 50 %.
constexpr int64_t ReplayPaceMillis(int64_t pace_seconds, uint64_t draw) {
  return JitterFromDraw(pace_seconds * 1000, kPaceJitterPercent, draw);
}

}  // namespace send_timing
