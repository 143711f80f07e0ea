#include "plugins/plugin_sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "common/random.h"
#include "common/task.h"
#include "funcs/gauges.h"
#include "log/log.h"

namespace {

// Standard-output lines of the sync task.
void PrintOut(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The entry names of dir (without "." and ".."), or the error of opening it.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error(Errc::kIo, Sprintf("open %s: %s", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

}  // namespace

PluginScheduler::PluginScheduler(MonitorItem plugin, RunFn run)
    : Plugin_(std::move(plugin)), run_(std::move(run)) {}

PluginScheduler::~PluginScheduler() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void PluginScheduler::Stop() { Quit.request_stop(); }

void PluginScheduler::Schedule() {
  thread_ = std::thread([this, st = Quit.get_token()] {
    const auto period = std::chrono::seconds(Plugin_.Frequency);
    int64_t offset = RandomBelow(Plugin_.Frequency);
    INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", Plugin_.ScriptName, offset);
    if (SleepFor(st, std::chrono::seconds(offset))) {
      Ticker ticker(period);
      // A tick that fell due during a run is kept once (the ticker drops the rest).
      while (ticker.Wait(st) && !st.stop_requested()) run_(Plugin_);
    }
    finished_.store(true);
  });
}

PluginSync::PluginSync(PluginSyncOptions opts) : opts_(std::move(opts)) {
  if (!opts_.run) {
    opts_.run = [env = opts_.env](const MonitorItem& item) { PluginRun(item, env); };
  }
}

PluginSync::~PluginSync() {
  for (auto& [key, s] : PluginsWithScheduler_) s->Stop();
  for (auto& s : retired_) s->Stop();
  PluginsWithScheduler_.clear();
  retired_.clear();
}

std::vector<std::string> PluginSync::ScheduledKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, s] : PluginsWithScheduler_) keys.push_back(k);
  return keys;
}

void PluginSync::Run(std::stop_token stop, std::chrono::milliseconds interval) {
  Ticker ticker(interval, TickSpread::kJittered);
  while (ticker.Wait(stop)) RunOnce();
}

void PluginSync::RemovePlugin(const std::string& key) {
  if (auto it = PluginsWithScheduler_.find(key); it != PluginsWithScheduler_.end()) {
    it->second->Stop();
    retired_.push_back(std::move(it->second));  // joined once its last run has ended
    PluginsWithScheduler_.erase(it);
  }
  Plugins_.erase(key);
  unscheduled_.erase(key);
}

void PluginSync::DeleteStaleFiles(const std::string& configured,
                                  const std::vector<MonitorItem>& items) {
  // A directory that anyone but the agent's user could write to is left alone: nothing in
  // it is deleted (or run) until it is fixed.
  auto usable = UsablePluginDir(configured);
  if (!usable) {
    ERRORF("[cron][syncMinePlugins] plugin dir unusable, nothing in it is run or deleted: %s",
           usable.error().text);
    return;
  }
  const std::string& dir = *usable;
  auto names = ListDir(dir);
  if (!names) {
    PrintOut(Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    return;
  }
  auto is_named = [&items](const std::string& name) {
    for (const auto& item : items) {
      if (item.ScriptName.find(name) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& name : *names) {
    if (is_named(name)) continue;
    // A download of a listed file may be running into this one: leave it to its run (which
    // renames or removes it) unless it is old enough to be a leftover.
    if (auto target = DownloadTempTarget(name); target && is_named(*target)) {
      struct stat st;
      const std::string path = PluginPath(dir, name);
      if (::stat(path.c_str(), &st) == 0 &&
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) <
              kDownloadTempMaxAge) {
        continue;
      }
    }
    // A file that a run holds is deleted by a later pass.
    auto lock = PluginFileLocks::TryLock(PluginPath(dir, name));
    if (!lock) continue;
    if (std::remove(PluginPath(dir, name).c_str()) == 0) {
      PrintOut(Sprintf("[cron][syncMinePlugins] Succeed to delete file: %s\n", name));
    } else {
      PrintOut(Sprintf("[cron][syncMinePlugins] Fail to delete file: %s\n", name));
    }
  }
}

void PluginSync::RunOnce() {
  auto answer = opts_.mine();
  if (!answer) return;  // logged by the heartbeat client; everything stays as it is
  SetMonitorProcesses(answer->MonitorProcesses);
  SetPorts(answer->MonitorPorts);
  std::erase_if(retired_, [](const auto& s) { return s->Finished(); });

  std::string dir = opts_.env.dir();
  if (dir.empty()) {
    if (!disabled_logged_) {
      ERROR("[cron][syncMinePlugins] plugin.dir is not configured, plugins are not run");
      disabled_logged_ = true;
    }
    return;
  }
  DeleteStaleFiles(dir, answer->MonitorItems);

  if (answer->MonitorItems.empty()) {
    INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    std::vector<std::string> keys;
    for (const auto& [k, v] : Plugins_) keys.push_back(k);
    for (const auto& k : keys) RemovePlugin(k);
    return;
  }
  std::map<std::string, MonitorItem> fresh;
  for (const auto& item : answer->MonitorItems) {
    if (!item.ScriptMD5.empty()) fresh[item.ScriptMD5] = item;  // a later equal key wins
  }
  std::vector<std::string> gone;
  for (const auto& [k, v] : Plugins_) {
    if (!fresh.count(k)) gone.push_back(k);
  }
  for (const auto& k : gone) RemovePlugin(k);
  AddNewPlugins(fresh);
}

void PluginSync::AddNewPlugins(const std::map<std::string, MonitorItem>& newPlugins) {
  for (const auto& [key, item] : newPlugins) {
    if (Plugins_.count(key)) continue;
    MonitorItem stored = item;
    if (stored.Frequency == 0) stored.Frequency = 60;
    Plugins_[key] = stored;
    if (stored.Frequency < 0) {
      // Neither an offset nor a period can be drawn from it: the item waits for a new answer.
      if (unscheduled_.insert(key).second) {
        WARNF("[plugins][AddNewPlugins] srcipt: %s has frequency %d, not scheduled",
              stored.ScriptName, stored.Frequency);
      }
      continue;
    }
    auto s = std::make_shared<PluginScheduler>(stored, opts_.run);
    PluginsWithScheduler_[key] = s;
    s->Schedule();
  }
}

std::chrono::milliseconds PluginSyncPeriod(int64_t interval_seconds) {
  return std::chrono::seconds(interval_seconds > 0 ? interval_seconds : 60);
}

void ExportPluginGauges() {
  for (const auto& [k, v] : GetCurrentLatencyMap()) {
    ProPluginCurrentLatency.WithLabelValues({"plugin=" + k}).Set(static_cast<double>(v));
  }
  for (const auto& [k, v] : GetMaxLantencyMap()) {
    ProPluginMaxLatency.WithLabelValues({"plugin=" + k}).Set(static_cast<double>(v));
  }
  for (const auto& [k, v] : GetFailedNumMap()) {
    ProPluginFailNum.WithLabelValues({"plugin=" + k}).Set(static_cast<double>(v));
  }
}
