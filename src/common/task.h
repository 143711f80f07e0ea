// Long-running tasks. Every periodic job of the agent is a Task: a thread with a stop token
// and interruptible sleeps. Production never stops tasks; tests stop the ones they start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The longest wait a task takes in one piece (longer ones are cut to it): far beyond any
// setting, and far from the clocks' overflow.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

// n times unit, saturated at kLongestWait (and at 0 below): a huge setting never wraps into
// a tiny period.
std::chrono::milliseconds SaturatingTimes(std::chrono::milliseconds unit, int64_t n);
inline std::chrono::milliseconds SecondsToMillis(int64_t seconds) {
  return SaturatingTimes(std::chrono::seconds(1), seconds);
}

// Sleeps for d (at most kLongestWait) or until a stop is requested. Returns false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);
inline bool SleepSeconds(std::stop_token stop, int64_t seconds) {
  return SleepFor(std::move(stop), SecondsToMillis(seconds));
}

// Where a ticker's ticks fall.
enum class TickSpread {
  kFixed,     // start + k*period
  kJittered,  // the first after a random offset in [0, period), then period ± kTickJitterPercent
              // each: for calls to shared services, so hosts started together drift apart
};
inline constexpr int kTickJitterPercent = 10;

// A periodic ticker: Wait() returns at each tick (skipping missed ticks), false when stopped.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period, TickSpread spread = TickSpread::kFixed);
  bool Wait(std::stop_token stop);

 private:
  std::chrono::milliseconds NextPeriod() const;

  std::chrono::milliseconds period_;
  TickSpread spread_;
  std::chrono::steady_clock::time_point next_;
};

// Owns a set of threads; StopAll requests stop on each and joins them.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAll(); }

  void Start(std::string name, std::function<void(std::stop_token)> body);
  void StopAll();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

// The tasks of the running agent. They are never stopped in production.
TaskGroup& AgentTasks();
