/*
 * The two heartbeat tasks. The alive task sends a rising count on a jittered ticker and logs each
 * response. The version task reports the agent version with back-off until it reaches a set number
 * of successes. StartHeartbeatTasks starts both on AgentTasks(), each task capturing what it needs
 * by value.
 */
#include "cron/heartbeat_tasks.h"

#include <algorithm>

#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "grpc/heartbeat.h"
#include "log/log.h"

std::chrono::milliseconds AlivePeriod(int64_t alive_interval_seconds) {
  // 0 or a negative value gives 60 s.
  return SecondsToMillis(alive_interval_seconds > 0 ? alive_interval_seconds : 60);
}

void UpdateHeartbeatAlive(std::stop_token stop, AliveTaskOptions opts) {
  // The period is read once when the task starts; a later reload does not change it.
  auto period = opts.period.count() > 0 ? opts.period
                                        : AlivePeriod(Config()->heartbeat.alive_interval);
  int64_t count = opts.start_count;
  Ticker ticker(period, TickSpread::kJittered);
  for (;;) {
    // Checked before the wait, so the call after count 518400 sends 1.
    if (count > kAliveCountLimit) {
      INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    if (!ticker.Wait(stop)) return;
    // Counted even when the call fails; a failed count is neither retried nor reused.
    ++count;
    auto resp = MineHeartbeatAlive(count, Config()->ip.Get());
    if (!resp) {
      ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count,
             resp.error().text);
      continue;
    }
    INFOF("[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
          "duration:%d\n",
          resp->Count, resp->TimeStamp,
          static_cast<int64_t>(std::chrono::nanoseconds(period).count()));
  }
}

bool ReportVersionTask(std::stop_token stop, const std::string& version,
                       VersionTaskOptions opts) {
  std::chrono::milliseconds pause = RandomOffset(opts.tick);
  int failures = 0;
  int successes = 0;
  for (;;) {
    if (!SleepFor(stop, pause)) return false;
    if (!ReportVersion(Config()->ip.Get(), version)) {
      // BackoffPause sees the count before this failure: the first failure gives [0, tick], the
      // second [0, 2 × tick], up to max_backoff. The count stops at 62.
      pause = BackoffPause(opts.tick, failures, opts.max_backoff);
      failures = std::min(failures + 1, 62);
      continue;
    }
    failures = 0;
    pause = RandomOffset(opts.tick);
    // With the defaults each success is followed by 600 s, then a new random pause; the task
    // returns after the third success's 600 s.
    if (!SleepFor(stop, opts.pause_after_success)) return false;
    if (++successes >= opts.successes) {
      INFO("[cron][ReportVersion] Report version success");
      return true;
    }
  }
}

void StartHeartbeatTasks(const std::string& version) {
  AgentTasks().Start("report-version",
                     [version](std::stop_token st) { ReportVersionTask(st, version); });
  AgentTasks().Start("heartbeat-alive", [](std::stop_token st) { UpdateHeartbeatAlive(st); });
}
