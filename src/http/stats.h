// The agent's statistics table (GET /api/stats): a section -> key -> value table of the
// process-wide counters, read from their owners at the moment each value is placed, and the
// agent process's own memory, CPU share and start time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "common/error.h"
#include "common/host_paths.h"

// The label text every key of the table ends with.
inline constexpr const char* kStatsKeySuffix =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Snapshot getters of the plugin runner: plugin script name -> figure, and the number of
// samples the plugins produced. Unset getters read as no plugins (empty objects, 0 samples).
struct PluginStatsSource {
  std::function<std::map<std::string, int64_t>()> current_latency;  // ms of the last run
  std::function<std::map<std::string, int64_t>()> max_latency;      // largest run in ms
  std::function<std::map<std::string, int64_t>()> failed;           // failed runs
  std::function<int64_t()> processed;                               // PluginProcesNum
};
// Installs the plugin runner's getters (start-up).
void SetPluginStatsSource(PluginStatsSource src);

// section -> key -> the value's JSON text.
using StatsTable = std::map<std::string, std::map<std::string, std::string>>;

// Builds a new table under statsLocker, section by section (transferconninfo, hbsconninfo,
// buildin, plugin, data, thirdpart, transfer, proc), each value read when it is placed. The
// process figures memUsage(m), cpuPercent and startTime are left out when unreadable.
StatsTable setStatsuntime(const HostPaths& host);
// The table as JSON, sections and keys in byte order.
std::string StatsTableToJson(const StatsTable& t);
// The /api/stats body for the running agent.
std::string StatsJson();

// The agent process's resident memory in MiB (truncated).
Result<uint32_t> GetMemUsage(const HostPaths& host);
// CPU share over the process's whole life in per cent, rounded to two decimals; 0 when no
// time has elapsed since the start.
Result<double> GetCPUPercent(const HostPaths& host);
// The process's start time, whole seconds.
Result<std::time_t> GetCreateTime(const HostPaths& host);
// t as RFC 3339 in local time with its offset ("Z" for UTC), whole seconds.
std::string FormatRfc3339Local(std::time_t t);
