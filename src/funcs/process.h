// The per-process CPU table and its two refreshes.
//
// GProcessCPUMap: CPU per cent per pid, refreshed by two history tasks (the agent and its
// updater; the watched processes), each sampling all its pids over one shared one-second
// window. The collectors only read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>

#include "common/error.h"
#include "common/host_paths.h"
#include "plugins/watch_lists.h"

// CPU per cent (of one CPU) per pid. Each refresh source replaces its own pids as a whole, so a
// pid that no refresh saw last time is dropped.
class ProcessCpuTable {
 public:
  enum Source { kAgentSource = 0, kCommonSource = 1 };
  // Replaces the pids of source with figures.
  void Replace(Source source, const std::map<int32_t, double>& figures);
  // Stores one figure for source (kept until source's next Replace).
  void addProcessStat(Source source, int32_t pid, double percent);
  // The stored figure; "[getProcessStat] GProcessCPUMap no this pid" when pid has none (logged).
  Result<double> getProcessStat(int32_t pid) const;
  size_t size() const;

 private:
  struct Entry {
    double percent = 0;
    unsigned sources = 0;  // bit per Source
  };
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::map<int32_t, Entry> GProcessCPUMap;  // guarded by GProcessCPUMapLocker
};

// The agent's table (process-wide).
ProcessCpuTable& ProcessCpu();
Result<double> getProcessStat(int32_t pid);

// CPU per cent of each pid over one window of wall time: CPU ticks of every pid, one wait, the
// ticks again. A pid that cannot be read either time is logged and gets 0.
std::map<int32_t, double> SampleCpuPercent(const HostPaths& host, const std::set<int32_t>& pids,
                                           std::chrono::milliseconds window);
// One pid over a one-second window (blocks for that second); 0 on failure (logged).
double GetPIDCPUPercent(int32_t pid);
// RSS of pid in whole mebibytes.
Result<int32_t> GetMemUsage(const HostPaths& host, int32_t pid);
Result<int32_t> GetMemUsage(int32_t pid);

// Refreshes the agent's own CPU figure and its updater's (one shared window); called every
// interval.agent seconds.
void UpdateProcessStat(const HostPaths& host, std::chrono::milliseconds window);
void UpdateProcessStat();
// Refreshes the CPU figures of the processes the watch list matches (one shared window);
// called every transfer.interval / 2 seconds.
void UpdateCommonProcessStat(const HostPaths& host, const MonitorProcessList& watch,
                             std::chrono::milliseconds window);
void UpdateCommonProcessStat();
