// Host task count: ProcessPercent reports the tasks on the host and their share of pid_max.
#pragma once

#include "common/error.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"

struct Process {
  double Count = 0;
  double UsedPercent = 0;
};
// Tasks (threads of every process) on the host and their share of pid_max. A process that
// exits between the two listings is skipped.
Result<Process> ProcessPercentThread(const HostPaths& host);
CollectorResult ProcessPercent(const HostPaths& host);
CollectorResult ProcessPercent();
