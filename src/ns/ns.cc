/*
 * Starts the name service. It builds the name list from the configuration, sets the ZooKeeper
 * session time-out, performs a first update and then starts a background task that refreshes the
 * names on a jittered ticker. Null options fall back to the global container and task group. The
 * task re-reads the zk address on every pass, while its name list is fixed when the task starts.
 */
#include "ns/ns.h"

#include <exception>

#include "common/task.h"
#include "log/log.h"
#include "utils/zookeeper/zk_conn.h"

NameList BuildNameList(const GlobalConfig& cfg) {
  NameList names;
  names["heartbeatns"] = cfg.heartbeat.ns;
  names["transferns"] = cfg.transfer.ns.Get();
  if (!cfg.transfer.gray.empty()) names["transfergray"] = cfg.transfer.gray;
  return names;
}

std::chrono::milliseconds ZkSessionTimeout(int64_t setting_seconds) {
  // Zero or negative settings fall back to 30 seconds: 0 -> 30000 ms, 45 -> 45000 ms.
  return SecondsToMillis(setting_seconds > 0 ? setting_seconds : 30);
}

void InitNameService() { InitNameService(NameServiceOptions{}); }

void InitNameService(const NameServiceOptions& opts) {
  NameContainer& c = opts.container ? *opts.container : nameContainer();
  TaskGroup& tasks = opts.tasks ? *opts.tasks : AgentTasks();
  auto cfg = Config();
  NameList names = BuildNameList(*cfg);
  ZkOptions zk_opts = GetZkOptions();
  zk_opts.session_timeout = ZkSessionTimeout(cfg->zk_session_timeout);
  // Set before the first update so that its session already uses the configured time-out.
  SetZkOptions(zk_opts);
  updateNames(c, cfg->zk.Get(), names, opts.retry_pause);

  // opts and names are copied into the task, while c is captured by reference and must outlive it.
  tasks.Start("name-service-refresh", [opts, names, &c](std::stop_token stop) {
    try {
      Ticker ticker(opts.refresh_interval, TickSpread::kJittered);
      while (ticker.Wait(stop)) {
        if (opts.before_pass) opts.before_pass();
        std::string zk = Config()->zk.Get();
        auto st = updateListNamesWithTimeout(c, zk, names, opts.refresh_limit);
        if (!st) {
          ERRORF("[ns][InitNameService] ZK name service update failed or timeout: %v", st.error());
        } else {
          DEBUGF("[ns][InitNameService] ZK name service updated successfully");
        }
      }
    } catch (const std::exception& e) {
      ERRORF("[ns][InitNameService] restart name service after recover error:%v", e.what());
      // An exception ends this task's loop. Calling InitNameService again reads the configuration
      // anew, performs a fresh first update and starts a new task.
      InitNameService(opts);
    } catch (...) {
      ERRORF("[ns][InitNameService] restart name service after recover error:%v",
             "unknown exception");
      InitNameService(opts);
    }
  });
}
