// Host processes per state: ProcessStatus counts the processes in the states R, D, S, Z.
#pragma once

#include <map>
#include <string>

#include "common/host_paths.h"
#include "define/metric.h"
#include "funcs/funcs.h"

// Process state letter -> catalogue entry: "R", "D", "S", "Z" -> the entries named
// "sys.host.process.count.status.r", ".d", ".s", ".z".
const std::map<std::string, Metric>& ProcessStatusMetricMap();

CollectorResult ProcessStatus(const HostPaths& host);
CollectorResult ProcessStatus();
