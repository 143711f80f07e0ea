/*
 * Holds the agent's task machinery: interruptible sleeps built on a condition variable bound to a
 * stop token, a Ticker that schedules absolute tick times and skips ticks it falls behind on, and
 * a TaskGroup of named jthreads that StopAll stops and joins.
 */
#include "common/task.h"

#include <pthread.h>

#include <algorithm>

#include "common/random.h"

std::chrono::milliseconds SaturatingTimes(std::chrono::milliseconds unit, int64_t n) {
  if (n <= 0 || unit.count() <= 0) return std::chrono::milliseconds(0);
  // Dividing instead of multiplying tests for overflow: any n above kLongestWait / unit would
  // exceed the limit.
  if (n > kLongestWait.count() / unit.count()) return kLongestWait;
  return unit * n;
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  if (stop.stop_requested()) return false;
  d = std::min(d, kLongestWait);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so the wait ends only on timeout or a stop request; a local
  // variable suffices because only the stop token wakes it.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Ticker::Ticker(std::chrono::milliseconds period, TickSpread spread)
    : period_(period.count() > 0 ? std::min(period, kLongestWait) : std::chrono::milliseconds(1)),
      spread_(spread),
      next_(std::chrono::steady_clock::now() +
            (spread == TickSpread::kJittered ? RandomOffset(period_) : period_)) {}

std::chrono::milliseconds Ticker::NextPeriod() const {
  if (spread_ == TickSpread::kFixed) return period_;
  return std::max(JitteredPeriod(period_, kTickJitterPercent), std::chrono::milliseconds(1));
}

bool Ticker::Wait(std::stop_token stop) {
  // Example: period 1000 ms with next_ 3500 ms behind now advances three times to 500 ms behind,
  // so Wait returns at once and the skipped ticks are lost.
  auto now = std::chrono::steady_clock::now();
  while (next_ <= now - period_) next_ += period_;  // drop ticks missed by a slow receiver
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now);
  if (d.count() > 0 && !SleepFor(stop, d)) return false;
  if (stop.stop_requested()) return false;
  next_ += NextPeriod();
  return true;
}

void TaskGroup::Start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([name = std::move(name), body = std::move(body)](std::stop_token st) {
    // Linux limits thread names to 15 characters plus NUL, and a longer name makes the call fail.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body(st);
  });
}

void TaskGroup::StopAll() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock and joined outside it, so a body calling size or
    // Start cannot block StopAll's join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

TaskGroup& AgentTasks() {
  // Never destroyed: the process ends while its tasks still run.
  static TaskGroup* group = new TaskGroup();
  return *group;
}
