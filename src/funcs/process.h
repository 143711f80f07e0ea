// Watched processes and ports: the collectors and the two process refreshes.
// Placeholder: the collectors report nothing yet and the refreshes do nothing.
#pragma once

#include <map>
#include <string>

#include "define/metric.h"
#include "funcs/funcs.h"

// How a watched process is matched: 1 -> "cmd", 2 -> "arg".
const std::map<int, std::string>& ProcessType();
// Process state letter -> catalogue entry: "R", "D", "S", "Z" -> the entries named
// "sys.host.process.count.status.r", ".d", ".s", ".z".
const std::map<std::string, Metric>& ProcessStatusMetricMap();

CollectorResult PortMetrics();
CollectorResult ProcessMetricsSafe();
CollectorResult ProcessStatus();
CollectorResult ProcessPercent();
// Refreshes the watched processes' readings; called every interval.agent seconds.
void UpdateProcessStat();
// Refreshes the common processes' readings; called every transfer.interval / 2 seconds.
void UpdateCommonProcessStat();
