// CPU shares from /proc/stat. A history task refreshes two readings once a second
// (UpdateCpuStat); the collector CpuMetrics only computes from the two stored readings, so each
// share describes the last refresh interval (about one second).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"

// The counters of one CPU line, in clock ticks. Total is the sum of every value on the line
// except the ninth (guest); a tenth value (guest_nice) and later ones count in Total only.
struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0,
           Steal = 0, Guest = 0, Total = 0;
  bool operator==(const CpuUsage&) const = default;
  // "{User:%d, Nice:%d, ...}".
  std::string String() const;
};

// One reading of /proc/stat. Cpus is keyed by the line's first field (cpu, cpu0, ...).
struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;
  uint64_t Ctxt = 0, Processes = 0, ProcsRunning = 0, ProcsBlocked = 0;
  std::string String() const;
};

// Parses the text of /proc/stat. Counter values that do not parse are logged and skipped.
ProcStat ParseProcStat(std::string_view text);
// Reads and parses <proc>/stat. Logs and returns the error when the file cannot be read.
Result<ProcStat> CurrentProcStat(const HostPaths& host);

// The two most recent readings and the shares computed from them. Element 0 is the newest.
class CpuStatHistory {
 public:
  // Reads a new reading and pushes it into the history; on error the history is unchanged.
  Status Update(const HostPaths& host);
  // Pushes an already parsed reading (the refresh step without the read).
  void Push(ProcStat reading);
  // Both readings, newest first (either may be empty).
  std::array<ProcStat, 2> Get() const;
  // True once two readings exist.
  bool Prepared() const;
  // The collector: 10 samples per CPU line and the four softirq threshold samples; an empty
  // list before the second refresh. Sets the CPU gauges. A CPU whose counters (iowait aside,
  // whose share is 0 then) went backwards between the two readings is skipped for the pass.
  std::vector<MetricValue> Metrics() const;

 private:
  mutable std::shared_mutex psLock;
  std::array<ProcStat, 2> procStatHistory;  // guarded by psLock
  int filled_ = 0;                          // guarded by psLock: readings stored, up to 2
};

// The agent's CPU history (process-wide).
CpuStatHistory& ProcStatHistory();

// Refreshes the agent's CPU history from the agent's host paths. The error is already logged.
Status UpdateCpuStat();
std::array<ProcStat, 2> GetProcStats();
bool CpuPrepared();
// The collector of the CPU group.
CollectorResult CpuMetrics();
