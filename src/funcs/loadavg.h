// Load-average collector.
#pragma once

#include "common/host_paths.h"
#include "funcs/funcs.h"

// "sys.host.loadavg1min", "...5min", "...15min" and their gauges; std::nullopt when
// /proc/loadavg cannot be read or parsed.
CollectorResult LoadAvgMetrics(const HostPaths& host);
CollectorResult LoadAvgMetrics();
