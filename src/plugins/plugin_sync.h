// Keeps the agent in step with the heartbeat server's monitor items: publishes the process and
// port watch lists, deletes files of the plugin directory that no plugin names, and runs one
// scheduler task per plugin (keyed by its whole ScriptMD5 text). Also the exporter that copies
// the per-plugin latency and failure numbers into the plugin gauges.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "plugins/plugin_run.h"
#include "plugins/watch_lists.h"

// One running plugin: a task that runs Plugin every Frequency seconds after a random offset,
// until Quit is closed (Stop). Runs never overlap; ticks due during a run are coalesced.
class PluginScheduler {
 public:
  using RunFn = std::function<void(const MonitorItem&)>;
  PluginScheduler(MonitorItem plugin, RunFn run);
  ~PluginScheduler();  // stops and joins
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Starts the scheduler task and returns at once.
  void Schedule();
  // Closes Quit: the task ends at its next wait (also during the offset wait) and starts no
  // run afterwards. Returns at once.
  void Stop();
  // True once the task has ended.
  bool Finished() const { return finished_.load(); }
  const MonitorItem& Plugin() const { return Plugin_; }

 private:
  MonitorItem Plugin_;
  RunFn run_;
  std::stop_source Quit;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

struct PluginSyncOptions {
  // The heartbeat server's answer (it logs its own failures).
  std::function<Result<MonitorItemsAnswer>()> mine;
  PluginEnv env;
  // One run of a plugin; empty: PluginRun with env.
  PluginScheduler::RunFn run;
};

class PluginSync {
 public:
  explicit PluginSync(PluginSyncOptions opts);
  ~PluginSync();  // stops and joins every scheduler (tests; production never stops)
  PluginSync(const PluginSync&) = delete;
  PluginSync& operator=(const PluginSync&) = delete;

  // The sync task: one pass per tick of a jittered ticker (the first after a random offset in
  // [0, interval), then interval ± 10 %).
  void Run(std::stop_token stop, std::chrono::milliseconds interval);
  // One pass: fetch, publish the watch lists, delete stale files, update the schedulers.
  void RunOnce();
  // Starts a scheduler for every key not running yet (a negative Frequency is not scheduled;
  // a Frequency of 0 becomes 60 in the stored item).
  void AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins);

  // Inspection for tests (call from the thread that drives the passes).
  const std::map<std::string, MonitorItem>& Plugins() const { return Plugins_; }
  std::vector<std::string> ScheduledKeys() const;

 private:
  void RemovePlugin(const std::string& key);
  void DeleteStaleFiles(const std::string& dir, const std::vector<MonitorItem>& items);

  PluginSyncOptions opts_;
  // Written and read only by the sync task.
  std::map<std::string, MonitorItem> Plugins_;
  std::map<std::string, std::shared_ptr<PluginScheduler>> PluginsWithScheduler_;
  std::vector<std::shared_ptr<PluginScheduler>> retired_;  // stopped, maybe still in a run
  std::set<std::string> unscheduled_;  // keys refused (negative Frequency), logged once
  bool disabled_logged_ = false;
};

// The period of both tasks for a heartbeat.interval value (60 s when not above 0).
std::chrono::milliseconds PluginSyncPeriod(int64_t interval_seconds);
// One pass of the gauge exporter: every entry of the three maps into its gauge, label value
// "plugin=" + ScriptName. Series are never removed.
void ExportPluginGauges();
// Starts the sync task and the gauge exporter on AgentTasks() (start-up) and returns.
void SyncMinePlugins();
