// Memory and swap collector.
#pragma once

#include "common/host_paths.h"
#include "funcs/funcs.h"
#include "prom/prom.h"

// Eight samples (used, free, swap used, swap free in KiB, then the four percentages) and the
// four memory gauges, which are registered with registry on the first successful run.
// std::nullopt when /proc/meminfo cannot be read.
CollectorResult MemMetrics(const HostPaths& host, prom::Registry& registry);
// The collector of the memory group (agent host, default registry).
CollectorResult MemMetrics();
