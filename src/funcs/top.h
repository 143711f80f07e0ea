// The five busiest processes of the host with their CPU share, memory share and descriptor
// count (toolkits/sys/top.h samples them over one window).
#pragma once

#include <chrono>
#include <string>

#include "common/host_paths.h"
#include "funcs/funcs.h"

// The collector over host, sampling for window; the agent's own process is left out.
CollectorResult Top(const HostPaths& host, std::chrono::milliseconds window);
CollectorResult Top();
