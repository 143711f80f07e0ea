// The plugin subsystem wired to the running agent: the heartbeat client, the transfer client
// and the configuration.
#include "common/task.h"
#include "config/config.h"
#include "grpc/heartbeat.h"
#include "grpc/transfer.h"
#include "plugins/plugin_sync.h"
#include "proto/talvex.pb.h"

namespace {

MonitorItemsAnswer FromMessage(const talvex::MonitorItemsResponse& r) {
  MonitorItemsAnswer a;
  for (const auto& m : r.monitoritems()) {
    MonitorItem i;
    i.Id = m.id();
    i.Frequency = m.frequency();
    i.ScriptName = m.scriptname();
    i.ScriptMD5 = m.scriptmd5();
    i.MetricName = m.metricname();
    i.ReportType = m.reporttype();
    i.ModifyTime = m.modifytime();
    i.ScriptTimeout = m.scripttimeout();
    i.DownloadDomainName = m.downloaddomainname();
    a.MonitorItems.push_back(std::move(i));
  }
  for (const auto& p : r.monitorprocesses()) {
    a.MonitorProcesses.push_back({p.processname(), p.processtype()});
  }
  a.MonitorPorts.assign(r.monitorports().begin(), r.monitorports().end());
  return a;
}

PluginEnv AgentPluginEnv() {
  PluginEnv env;
  env.dir = [] { return Config()->plugin.dir; };
  env.ip = [] { return Config()->ip.Get(); };
  env.gray = [] { return !Config()->transfer.gray.empty(); };
  env.update = [](const std::vector<MetricValue>& b) { (void)Update(b, 0); };
  env.update_gray = [](const std::vector<MetricValue>& b) { (void)UpdateGary(b); };
  env.string_update = [](const std::vector<StringMetricValue>& b) { (void)StringUpdate(b); };
  env.ca_file = [] { return Config()->tls.ca_file; };
  return env;
}

}  // namespace

void SyncMinePlugins() {
  PluginSyncOptions opts;
  opts.mine = []() -> Result<MonitorItemsAnswer> {
    auto r = MinePlugins(Config()->ip.Get());
    if (!r) return r.error();
    return FromMessage(*r);
  };
  opts.env = AgentPluginEnv();
  // Read once: later configuration changes do not alter the periods.
  auto period = PluginSyncPeriod(Config()->heartbeat.interval);
  AgentTasks().Start("plugin-sync", [opts = std::move(opts), period](std::stop_token st) {
    PluginSync sync(opts);
    sync.Run(st, period);
  });
  AgentTasks().Start("plugin-gauges", [period](std::stop_token st) {
    do {
      ExportPluginGauges();
    } while (SleepFor(st, period));
  });
}
