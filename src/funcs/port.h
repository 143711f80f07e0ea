// Watched ports: for each watched port, is a TCP socket listening on it or a UDP socket bound
// to it (one read of the kernel's socket tables per pass for all ports).
#pragma once

#include "common/host_paths.h"
#include "funcs/funcs.h"
#include "plugins/watch_lists.h"

CollectorResult PortMetrics(const HostPaths& host, const PortList& ports);
CollectorResult PortMetrics();
