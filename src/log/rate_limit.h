// Repeated log lines: the first occurrence of a line is logged, its repeats are counted, and
// the count goes out with the next occurrence once the period (a few minutes) has passed. A
// fault that lasts hours thus costs one line every few minutes instead of one per second.
//
//   static LogLimiter limiter;
//   if (auto n = limiter.Allow(key)) ERRORF("... %s%s\n", ..., RepeatNote(*n));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPeriod{300};
  // Distinct keys remembered at most; beyond it the oldest quiet keys are forgotten.
  static constexpr size_t kMaxKeys = 1024;

  explicit LogLimiter(std::chrono::milliseconds period = kDefaultPeriod,
                      std::function<Clock::time_point()> now = {});

  // Whether the line of `key` is to be logged now. Nothing: held back (and counted). A value:
  // log it; the value is the number of occurrences held back since it was last logged.
  std::optional<int64_t> Allow(std::string_view key = {});

 private:
  struct Entry {
    Clock::time_point last;  // when the key was last let through
    int64_t held = 0;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  void Trim(Clock::time_point now);  // called with mu_ held

  const std::chrono::milliseconds period_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// " (N similar lines held back)" for N > 0, "" for 0: the tail of a rate-limited line.
std::string RepeatNote(int64_t held);
