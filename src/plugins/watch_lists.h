// The process and port watch lists the heartbeat server hands out. The plugin sync task
// replaces each list as a whole; the process and port collectors take the current list as a
// whole at the start of each use (a reader never sees a half-replaced list).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One watched process: its name and how it is matched (1 = by command, 2 = by argument).
struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;
};

using MonitorProcessList = std::vector<MonitorProcess>;
using PortList = std::vector<uint32_t>;

// The current lists (empty until the first answer of the heartbeat server). Never null.
std::shared_ptr<const MonitorProcessList> MonitorProcesses();
std::shared_ptr<const PortList> Ports();

// Replace a list as a whole (the plugin sync task; tests).
void SetMonitorProcesses(MonitorProcessList processes);
void SetPorts(PortList ports);
