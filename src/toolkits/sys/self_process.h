// The agent's own process as the kernel reports it: <proc>/self/stat, <proc>/self/limits,
// <proc>/self/fd and the boot time in <proc>/stat. Read by the statistics route and the
// standard process metrics of the exposition.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"

// The fields of a /proc/<pid>/stat line used here (times in clock ticks, vsize in bytes, rss
// in pages).
struct PidStat {
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t num_threads = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t vsize = 0;
  int64_t rss = 0;
  bool operator==(const PidStat&) const = default;
};

// Parses a stat line; the command name in parentheses may hold blanks and ')'.
Result<PidStat> ParsePidStat(std::string_view text);
Result<PidStat> ReadSelfStat(const HostPaths& host);

// The "btime" line of /proc/stat: boot time in Unix seconds.
Result<int64_t> ParseBootTime(std::string_view proc_stat);
Result<int64_t> ReadBootTime(const HostPaths& host);

// Soft limits of /proc/<pid>/limits; "unlimited" is UINT64_MAX.
struct ProcLimits {
  uint64_t max_open_files = 0;
  uint64_t max_address_space = 0;
  bool operator==(const ProcLimits&) const = default;
};
Result<ProcLimits> ParseProcLimits(std::string_view text);
Result<ProcLimits> ReadSelfLimits(const HostPaths& host);

// Number of entries in <proc>/self/fd (the directory's own descriptor included, as every
// reader of its own fd directory sees it).
Result<int64_t> CountSelfFds(const HostPaths& host);

// Clock ticks per second of the times in stat files (USER_HZ on every Linux architecture the
// agent runs on).
inline constexpr int64_t kTicksPerSecond = 100;
