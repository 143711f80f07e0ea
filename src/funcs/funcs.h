// The collector table: 15 groups of collector functions with their intervals, built once at
// start from the configuration. The collection loop (cron/collect.h) runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "define/metric_value.h"

// A collector takes nothing and returns its samples: std::nullopt when it failed (nothing
// produced), an empty list when it has nothing to report yet.
using CollectorResult = std::optional<std::vector<MetricValue>>;
using Collector = std::function<CollectorResult()>;

// A collector function with the name it is known by in log lines ("funcs.CpuMetrics").
struct CollectorFunc {
  std::string Name;
  Collector Fn;
};

// One group: its collectors in call order, its period in seconds, and the short name it is
// known by on the health gauges ("cpu", "process"...).
struct FuncsAndInterval {
  std::vector<CollectorFunc> Fs;
  int64_t Interval = 0;
  std::string Name;
};

// Builds the 15 groups from cfg. Each of the six interval.* values that is 0 or less counts as
// 60; a transfer.interval of 0 or less is written back into cfg as 60 first.
std::vector<FuncsAndInterval> MakeMappers(GlobalConfig& cfg);

// Builds the process-wide table from the current configuration (start-up, once).
void BuildMappers();
// The process-wide table (empty before BuildMappers).
const std::vector<FuncsAndInterval>& Mappers();

// The name under which a collector is known, for log lines.
inline const std::string& GetFunctionName(const CollectorFunc& f) { return f.Name; }
