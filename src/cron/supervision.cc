/*
 * Reports the agent's health to the service manager. StallReason turns collector-group progress
 * and the batch consumer's busy time into a text that stays empty while work advances.
 * AgentStatusLine condenses the cache's back-off, unacknowledged sends and spool into one line.
 * StartSupervision fills unset sources with these and starts a task that sends STATUS= on each
 * change and, with a watchdog, pings only while no stall is found.
 */
#include "cron/supervision.h"

#include <algorithm>
#include <ctime>

#include "cache/receive_data.h"
#include "cache/spool.h"
#include "common/format.h"
#include "config/config.h"
#include "log/log.h"

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// localtime_r fills a caller-owned tm. The 19-character result fits buf, so the length strftime
// returns is the whole text.
std::string LocalTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

// Joins one clause per group with a positive overdue time and one more when consumer_busy exceeds
// limit, separated by "; ". Example: group cpu overdue with interval 10 and a consumer busy 400 s
// against a 300 s limit gives two clauses; a consumer busy exactly the limit adds none.
std::string StallReason(const std::vector<GroupProgress>& groups,
                        std::chrono::milliseconds consumer_busy, std::chrono::milliseconds limit) {
  std::string out;
  for (const GroupProgress& g : groups) {
    if (g.overdue.count() <= 0) continue;
    out += out.empty() ? "" : "; ";
    out += Sprintf("collector group %s has not run for over twice its interval of %d s",
                   g.name.empty() ? std::string("(unnamed)") : g.name, g.interval);
  }
  if (consumer_busy > limit) {
    out += out.empty() ? "" : "; ";
    out += Sprintf("the batch consumer has been busy with one sample for %d s",
                   std::chrono::duration_cast<std::chrono::seconds>(consumer_busy).count());
  }
  return out;
}

std::string AgentStatusLine() {
  ReceiveData* cache = ReceiveDataCache();
  if (!cache) return "starting";
  auto cfg = Config();
  const std::string fate =
      cfg->resend.enabled ? "batches go to the spool" : "batches are dropped (resend is off)";
  Backoff b = cache->MainBackoffNow();
  // A back-off is in force while fewer than length seconds have passed since start. With start
  // 1000 and length 60, it is reported at 1030 and falls through at 1060.
  if (b.start > 0 && b.length > 0 && NowSeconds() - b.start < b.length) {
    return Sprintf("back-off for %d s after failed sends: %s", b.length, fate);
  }
  if (int64_t since = cache->UnackedSince(); since > 0) {
    return Sprintf("upstream unreachable since %s: %s", LocalTime(since), fate);
  }
  if (cfg->resend.enabled && GetSpoolBytes() > 0) {
    return "running; the spool holds batches for replay";
  }
  return "running";
}

void StartSupervision(TaskGroup& tasks, std::shared_ptr<const SdNotifier> notifier,
                      SupervisionOptions opts) {
  if (!notifier) return;
  if (!opts.groups) opts.groups = CollectProgress;
  if (!opts.consumer_busy) {
    opts.consumer_busy = [] {
      ReceiveData* cache = ReceiveDataCache();
      return cache ? cache->ConsumerBusyFor() : std::chrono::milliseconds(0);
    };
  }
  if (!opts.status) opts.status = AgentStatusLine;
  tasks.Start("supervision", [notifier, opts](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // At least 1 ms, so a sub-millisecond period cannot make a zero step.
    const auto half = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(notifier->watchdog() / 2),
        std::chrono::milliseconds(1));
    const bool watchdog = notifier->watchdog().count() > 0;
    auto next_status = Clock::now();
    auto next_ping = Clock::now();
    std::string status, stall;
    bool send_failed = false;
    // Warns only on the first failure of a run of failures; a successful send rearms the warning.
    auto send = [&](const std::string& message) {
      if (auto s = notifier->Send(message); !s && !send_failed) {
        WARNF("[cron][supervision] %v\n", s.error());
        send_failed = true;
      } else if (s) {
        send_failed = false;
      }
    };
    for (;;) {
      auto now = Clock::now();
      if (now >= next_status) {
        std::string line = opts.status();
        if (line != status) {
          send("STATUS=" + line);
          status = std::move(line);
        }
        next_status = now + opts.status_period;
      }
      if (watchdog && now >= next_ping) {
        std::string why = StallReason(opts.groups(), opts.consumer_busy(), opts.consumer_limit);
        if (why.empty()) {
          send("WATCHDOG=1");
          if (!stall.empty()) INFO("[cron][supervision] progress again: watchdog pings resume");
        } else if (why != stall) {
          WARNF("[cron][supervision] no watchdog ping: %s\n", why);
        }
        stall = std::move(why);
        // From the time of this ping, not its schedule: a late ping never brings a burst.
        next_ping = now + half;
      }
      auto wake = watchdog ? std::min(next_status, next_ping) : next_status;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      // Waits at least 1 ms between rounds; a false return from SleepFor ends the task.
      if (!SleepFor(stop, std::max(wait, std::chrono::milliseconds(1)))) return;
    }
  });
}
