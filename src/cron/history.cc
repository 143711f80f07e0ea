/*
 * Starts the history refreshes as five tasks on a given TaskGroup, each calling its hook from
 * HistoryHooks. Agent() wires the hooks to the agent's own refresh functions and drops their
 * results. The periodic tasks run their step first and then sleep, reading the pause from the
 * configuration again each time. IntervalOr writes a default back into a setting that is 0 or
 * less.
 */
#include "cron/history.h"

#include <algorithm>

#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/disk.h"
#include "funcs/kernel_log_watcher.h"
#include "funcs/net.h"
#include "funcs/process.h"

HistoryHooks HistoryHooks::Agent() {
  HistoryHooks h;
  // The refresh results are discarded, so a failed refresh is simply retried on the next round.
  h.update_if_stats = [] { (void)UpdateIfStats(); };
  h.update_process_stat = [] { (void)UpdateProcessStat(); };
  h.update_common_process_stat = [] { (void)UpdateCommonProcessStat(); };
  h.collect_kernel_log = [](std::stop_token st, std::string dir) {
    CollectKernelLog(std::move(st), std::move(dir));
  };
  h.update_cpu_stat = [] { (void)UpdateCpuStat(); };
  h.update_disk_stats = [] { (void)UpdateDiskStats(); };
  return h;
}

namespace {

// Reads the atomic setting, writing fallback into it when it is 0 or less.
int64_t IntervalOr(std::atomic<int64_t>& v, int64_t fallback) {
  int64_t cur = v.load();
  if (cur <= 0) {
    v.store(fallback);
    cur = fallback;
  }
  return cur;
}

}  // namespace

void InitDataHistory(TaskGroup& tasks, HistoryHooks hooks, HistoryOptions opts) {
  const auto sec = opts.second;
  // Each hook is copied into its task, so the task does not depend on hooks outliving this call.
  tasks.Start("hist-iface", [f = hooks.update_if_stats, sec](std::stop_token st) {
    do {
      f();
    } while (SleepFor(st, SaturatingTimes(sec, IntervalOr(Config()->interval.net, 60))));
  });
  tasks.Start("hist-process", [f = hooks.update_process_stat, sec](std::stop_token st) {
    do {
      f();
    } while (SleepFor(st, SaturatingTimes(sec, IntervalOr(Config()->interval.agent, 10))));
  });
  tasks.Start("hist-common", [f = hooks.update_common_process_stat, sec](std::stop_token st) {
    // transfer.interval 60 gives a 30 s pause; 3 gives 1 s.
    do {
      f();
      // A transfer.interval of 1 would give no pause at all.
    } while (SleepFor(st, SaturatingTimes(sec, std::max<int64_t>(1, IntervalOr(Config()->transfer.interval, 60) / 2))));
  });
  // Read once here, so a reload does not move the watcher to another directory.
  std::string logdir = Config()->log.logdir;
  tasks.Start("kernel-log", [f = hooks.collect_kernel_log, logdir](std::stop_token st) {
    f(st, logdir);
  });
  // CPU and disk are refreshed together, one second unit apart; that pause has no setting.
  tasks.Start("hist-cpu-disk", [cpu = hooks.update_cpu_stat, disk = hooks.update_disk_stats,
                                sec](std::stop_token st) {
    do {
      cpu();
      disk();
    } while (SleepFor(st, sec));
  });
}
