/*
 * Gates the spool replay on the live sends. The send path reports each attempt through LiveFailed,
 * SendFailed and LiveSucceeded, and the replay task blocks in WaitForTurn until the live path is
 * not failing, any spread drawn after a recovery has passed, and the pace set by the last Called
 * has elapsed. Only a success after SendFailed arms that spread and counts a recovery.
 */
#include "cache/replay_gate.h"

#include <algorithm>

#include "cache/send_timing.h"
#include "common/random.h"
#include "common/task.h"
#include "config/config.h"

ReplayGate::ReplayGate(std::chrono::milliseconds unit) : unit_(unit) {}

std::chrono::milliseconds ReplayGate::Scaled(int64_t thousandths) const {
  // thousandths × unit / 1000, saturated far beyond any setting.
  auto whole = SaturatingTimes(unit_, thousandths / 1000);
  // The remainder keeps sub-unit precision: unit 100 ms and 2500 thousandths give 200 ms plus 50
  // ms, 250 ms.
  auto part = unit_ * (thousandths % 1000) / 1000;
  return std::min(whole + part, kLongestWait);
}

void ReplayGate::DrawSpreadLocked() {
  last_spread_ = Scaled(send_timing::ReplaySpreadMillis(Config()->resend.replay_spread, RandomU64()));
  resume_at_ = Clock::now() + last_spread_;
  spread_due_ = false;
}

void ReplayGate::LiveFailed() {
  std::lock_guard l(mu_);
  failing_ = true;
  ++changes_;
}

void ReplayGate::SendFailed() {
  std::lock_guard l(mu_);
  failing_ = true;
  outage_ = true;
  ++changes_;
}

void ReplayGate::LiveSucceeded() {
  {
    std::lock_guard l(mu_);
    // Already healthy: changes_ stays put and no waiter is woken.
    if (!failing_ && !outage_) return;
    if (outage_) {
      spread_due_ = true;
      ++recoveries_;
    }
    failing_ = false;
    outage_ = false;
    ++changes_;
  }
  cv_.notify_all();
}

bool ReplayGate::WaitForTurn(std::stop_token stop, std::chrono::milliseconds max_wait) {
  const auto give_up = Clock::now() + std::min(max_wait, kLongestWait);
  std::unique_lock l(mu_);
  for (;;) {
    if (stop.stop_requested()) return false;
    // Snapshot of the change count, so the wait ends on any report, a stop or the wake time.
    const uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    auto wake = give_up;
    if (!failing_) {
      // The spread counts from the moment the replay has work after the start or the
      // recovery, so a backlog that becomes eligible later is spread as well.
      if (spread_due_) DrawSpreadLocked();
      const auto at = std::max(resume_at_, next_call_at_);
      if (Clock::now() >= at) return true;
      wake = std::min(at, give_up);
    }
    if (Clock::now() >= give_up) return false;
    cv_.wait_until(l, stop, wake, changed);
  }
}

void ReplayGate::Called() {
  std::lock_guard l(mu_);
  // The next WaitForTurn holds until this moment, so each replay call must be followed by Called.
  next_call_at_ =
      Clock::now() + Scaled(send_timing::ReplayPaceMillis(Config()->resend.replay_pace, RandomU64()));
}

bool ReplayGate::live_failing() const {
  std::lock_guard l(mu_);
  return failing_;
}

int64_t ReplayGate::recoveries() const {
  std::lock_guard l(mu_);
  return recoveries_;
}

std::chrono::milliseconds ReplayGate::last_spread() const {
  std::lock_guard l(mu_);
  return last_spread_;
}
