// Start-up of the name service: the initial fetch of the three service names and the refresh
// task that re-reads them every 300 s.
#pragma once

#include <chrono>
#include <functional>

#include "config/config.h"
#include "utils/nameservice/name_container.h"
#include "utils/nameservice/name_update.h"

class TaskGroup;

// Timings and targets of the name service; the defaults are the production ones.
struct NameServiceOptions {
  // The refresh passes: the first after a random offset in [0, refresh_interval), then every
  // refresh_interval ± 10 %.
  std::chrono::milliseconds refresh_interval{std::chrono::seconds(300)};
  std::chrono::milliseconds refresh_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_pause{std::chrono::milliseconds(100)};
  NameContainer* container = nullptr;  // nameContainer() when null
  TaskGroup* tasks = nullptr;          // AgentTasks() when null
  std::function<void()> before_pass;   // runs before each refresh pass (tests inject faults)
};

// "heartbeatns" -> heartbeat.ns, "transferns" -> transfer.ns, and "transfergray" ->
// transfer.gray when that is not empty.
NameList BuildNameList(const GlobalConfig& cfg);

// The ZooKeeper session time-out for a zk.session_timeout value (30 s when not above 0).
std::chrono::milliseconds ZkSessionTimeout(int64_t setting_seconds);

// Builds the name list from the current configuration, applies zk.session_timeout to the
// sessions opened from now on, fetches every name (synchronously, with child watches) and
// starts the refresh task. Each pass reads the current zk value. A fault in
// the task restarts the whole name service.
void InitNameService();
void InitNameService(const NameServiceOptions& opts);
