// The agent's own process as the kernel reports it: <proc>/self/stat, <proc>/self/limits,
// <proc>/self/fd and the boot time in <proc>/stat. Read by the statistics route and the
// standard process metrics of the exposition.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"
#include "toolkits/sys/proc_pid.h"

// <proc>/self/stat through the per-process parser (PidStat of proc_pid.h); the boot time is
// ReadBootTime of proc_pid.h.
Result<PidStat> ReadSelfStat(const HostPaths& host);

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
