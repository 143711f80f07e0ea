// How closely the periodic calls of several tasks started together fall: the statistic of the
// tests that show hosts drifting apart instead of calling in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

// The number of pairs of calls less than window apart (calls of all tasks in one list). Tasks
// in step give about k*(k-1)/2 such pairs per period (k tasks); tasks with random phases about
// k*(k-1)/2 * 2*window/period.
inline size_t ClosePairs(std::vector<std::chrono::steady_clock::time_point> calls,
                         std::chrono::milliseconds window) {
  std::sort(calls.begin(), calls.end());
  size_t pairs = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    for (size_t j = i + 1; j < calls.size() && calls[j] - calls[i] < window; ++j) ++pairs;
  }
  return pairs;
}
