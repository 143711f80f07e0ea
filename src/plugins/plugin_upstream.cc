// The plugin subsystem wired to the running agent: the heartbeat client, the transfer client
// and the configuration.
#include "common/task.h"
#include "config/config.h"
#include "grpc/heartbeat.h"
#include "grpc/transfer.h"
#include "plugins/plugin_sync.h"

namespace {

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
  opts.mine = [] { return MinePlugins(Config()->ip.Get()); };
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
