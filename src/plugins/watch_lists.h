// The process and port watch lists the heartbeat server hands out. The plugin sync task
// replaces each list as a whole; the process and port collectors take the current list as a
// whole at the start of each use (a reader never sees a half-replaced list).
#pragma once

#include <memory>

#include "grpc/heartbeat_types.h"

// The current lists (empty until the first answer of the heartbeat server). Never null.
std::shared_ptr<const MonitorProcessList> MonitorProcesses();
std::shared_ptr<const PortList> Ports();

// Replace a list as a whole (the plugin sync task; tests).
void SetMonitorProcesses(MonitorProcessList processes);
void SetPorts(PortList ports);
