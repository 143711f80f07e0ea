// When the replay of one transfer path may make its next call.
//
// The live sender reports every attempt. While the live sends of the path are failing (the
// last attempt failed, which a running back-off implies) the replay sends nothing. After the
// start, and after an outage ends (the first live success after a send whose every attempt
// failed), the replay's first call waits a random pause of up to resend.replay_spread
// seconds, counted from the moment it has a chunk to send, so that a fleet's backlogs do not
// arrive in the same minute. Every replay call is followed by a pause of resend.replay_pace
// seconds ± 50 %. Both settings are read at each use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "common/task.h"

class ReplayGate {
 public:
  // unit: the length of one second of the gate's pauses (tests shorten it).
  explicit ReplayGate(std::chrono::milliseconds unit);

  // Live sender side.
  void LiveFailed();
  // Every attempt of a send failed (its batch goes to the spool): the next success ends an
  // outage.
  void SendFailed();
  void LiveSucceeded();

  // Replay side: waits until a replay call may go (live sends not failing, the recovery pause
  // over, the pace since the previous call kept), at most max_wait. False when stop was
  // requested or max_wait passed first.
  bool WaitForTurn(std::stop_token stop, std::chrono::milliseconds max_wait = kLongestWait);
  // A replay call was made (whatever its result): the next one waits a paced pause.
  void Called();

  // Inspection (tests).
  bool live_failing() const;
  // How many outages ended (each drew a recovery pause).
  int64_t recoveries() const;
  // The recovery pause drawn last (after the start or an outage), in the gate's units.
  std::chrono::milliseconds last_spread() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Draws the recovery pause from now; the caller holds mu_.
  void DrawSpreadLocked();
  std::chrono::milliseconds Scaled(int64_t thousandths) const;

  const std::chrono::milliseconds unit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool failing_ = false;           // guarded by mu_
  bool outage_ = false;            // guarded by mu_
  bool spread_due_ = true;         // guarded by mu_: the next turn draws a recovery pause
  int64_t recoveries_ = 0;         // guarded by mu_
  std::chrono::milliseconds last_spread_{0};  // guarded by mu_
  Clock::time_point resume_at_{};  // guarded by mu_
  Clock::time_point next_call_at_{};  // guarded by mu_
  uint64_t changes_ = 0;           // guarded by mu_: wakes a waiting replay
};
