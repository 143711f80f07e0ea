#include "log/rate_limit.h"

#include "common/format.h"

LogLimiter::LogLimiter(std::chrono::milliseconds period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

void LogLimiter::Trim(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A key quiet for a whole period has nothing worth keeping but its held count, which
    // would have gone out with its next occurrence; forgetting it costs one extra line.
    if (now - it->second.last >= period_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<int64_t> LogLimiter::Allow(std::string_view key) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxKeys) Trim(now);
    if (entries_.size() >= kMaxKeys) {
      // Still full of active keys: the newcomers share one overflow entry.
      it = entries_.find(std::string());
      if (it == entries_.end()) {
        entries_.emplace(std::string(), Entry{now, 0});
        return 0;
      }
    } else {
      entries_.emplace(std::string(key), Entry{now, 0});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.last < period_) {
    ++e.held;
    return std::nullopt;
  }
  int64_t held = e.held;
  e.last = now;
  e.held = 0;
  return held;
}

std::string RepeatNote(int64_t held) {
  if (held <= 0) return {};
  return Sprintf(" (%d similar lines held back)", held);
}
