/*
 * Keeps the kernel-log keyword rules fresh and takes a final kernel-log sample at shutdown.
 * UpdateKlogConf clears the inited flag, then calls UpdateKlogConfOnce at once and on each
 * jittered tick. That call fetches the keywords for the agent's address, turns them into KlogConf
 * items and hands them, with the session id, to the cache. It sets the flag only when the cache
 * reports rules. CollectKernelLogAtStop stops the watcher and runs one KernelLog pass through
 * CollectPass, limited by a timer.
 */
#include "cron/klog_conf.h"

#include <thread>

#include "common/task.h"
#include "config/config.h"
#include "cron/collect.h"
#include "funcs/kernel_log.h"
#include "funcs/kernel_log_watcher.h"
#include "grpc/heartbeat.h"
#include "log/log.h"

size_t UpdateKlogConfOnce(int64_t count) {
  auto resp = MineKernelLogKeywords(Config()->ip.Get());
  if (!resp) {
    ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count,
           resp.error());
    return 0;
  }
  std::vector<KlogConf> items;
  items.reserve(resp->KlogConfs.size());
  for (auto& k : resp->KlogConfs) {
    items.push_back(KlogConf{.Id = k.Id, .Name = std::move(k.Name),
                             .Content = std::move(k.Content), .ShortName = std::move(k.ShortName)});
  }
  size_t n = KlogConfPointer().UpdateKlogConfCache(std::move(items), resp->SessionId);
  if (n == 0) {
    ERRORF("[cron][UpdataKlogConf] no klog config found in count %d, the rules in force stay",
           count);
    return 0;
  }
  DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count);
  // Set only on a non-empty update; a later failed fetch leaves it true.
  KlogConfInited().store(true);
  return n;
}

void UpdateKlogConf(std::stop_token stop, KlogConfTaskOptions opts) {
  // Cleared at task start, so readers see false until the first non-empty update.
  KlogConfInited().store(false);
  Ticker ticker(opts.period, TickSpread::kJittered);
  int64_t count = 0;
  do {
    // The first fetch happens before any wait.
    UpdateKlogConfOnce(++count);
  } while (ticker.Wait(stop));
}

void StartKlogConfTask() {
  AgentTasks().Start("klog-conf", [](std::stop_token st) { UpdateKlogConf(st); });
}

size_t CollectKernelLogAtStop(const StopSampleSink& put, std::chrono::milliseconds budget) {
  // The watcher is stopped even when transfer is disabled and nothing is collected.
  StopKernelLogWatcher();
  auto cfg = Config();
  if (!cfg->transfer.enabled) return 0;
  int64_t interval = cfg->transfer.interval.load();
  FuncsAndInterval group{{CollectorFunc{"funcs.KernelLog", [] { return KernelLog(); }}},
                         interval > 0 ? interval : 60};
  std::stop_source give_up;
  // If the budget passes before the pass ends, give_up fires. The jthread is declared after
  // give_up, so on return it is stopped and joined before give_up is destroyed, ending the timer
  // early.
  std::jthread timer([&give_up, budget](std::stop_token st) {
    if (SleepFor(st, budget)) give_up.request_stop();
  });
  size_t taken = 0;
  CollectOptions opts;
  opts.sink = [&](std::vector<MetricValue> pass) {
    // put gets the give_up token, so it can stop waiting for queue room once the budget is spent;
    // the counts it returns are summed.
    taken += put(std::move(pass), give_up.get_token());
  };
  // opts.counters is null, so this pass counts into BuiltInCounters().
  CollectPass(group, std::chrono::system_clock::now(), opts);
  return taken;
}
