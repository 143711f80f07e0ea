// Watched processes and ports, host process counts, and the per-process CPU table.
//
// - PortMetrics: for each watched port, is a TCP socket listening on it or a UDP socket bound
//   to it (one read of the kernel's socket tables per pass for all ports).
// - ProcessMetricsSafe: for each watched name, is it running, and per matching process its
//   open files, elapsed time, CPU and memory use. A name whose matching processes keep changing
//   ids is put to "sleep": its samples then carry pid -1 (no tag explosion).
// - ProcessStatus: processes in the states R, D, S, Z; ProcessPercent: tasks on the host and
//   their share of pid_max.
// - GProcessCPUMap: CPU per cent per pid, refreshed by two history tasks (the agent and its
//   updater; the watched processes), each sampling all its pids over one shared one-second
//   window. The collectors only read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/host_paths.h"
#include "define/metric.h"
#include "funcs/funcs.h"
#include "plugins/watch_lists.h"

// How a watched process is matched: 1 -> "cmd", 2 -> "arg".
const std::map<int, std::string>& ProcessType();
// Process state letter -> catalogue entry: "R", "D", "S", "Z" -> the entries named
// "sys.host.process.count.status.r", ".d", ".s", ".z".
const std::map<std::string, Metric>& ProcessStatusMetricMap();

// ---- The CPU table ----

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

// ---- Matching ----

// One process of the host as the matching sees it: its id and command line (or why it could not
// be read).
struct ProcessCmdline {
  int32_t Pid = 0;
  Result<std::vector<std::string>> Cmdline = std::vector<std::string>{};
};
// Every process of the host with its command line, read once per pass.
Result<std::vector<ProcessCmdline>> ListProcessCmdlines(const HostPaths& host);

// The pids of all that match m, in list order. Type 1: the last path element of the first
// argument equals the name; type 2: the arguments after the first, joined by " ", contain the
// name; other types match nothing. A one-element command line holding blanks is split on " "
// first. A process that is gone is logged and skipped; another read error ends the matching.
Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& m,
                                               const std::vector<ProcessCmdline>& all);

// The updater's command line, looked for by getPid.
inline constexpr const char* kAgentUpdatePath = "agent-update/bin/agent-update";

// The updater's process id, as "pgrep -f <pattern>" finds it but from the process table (no
// child process): the processes whose command line, arguments joined by single blanks, contains
// pattern. "process not exist" when none does, "multiple process" when several do.
Result<std::string> getPid(const HostPaths& host, const std::string& pattern);
Result<std::string> getPid(const std::string& pattern = kAgentUpdatePath);

// ---- Watched processes ----

// The state kept per watched name.
struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // the tag the next samples of this name carry
  // Pids seen for this name; each expires 3600 s after it was last stored (swept every 7200 s).
  std::unique_ptr<ExpiringCache<int32_t, bool>> ThreadsMap;
  int64_t sleepTime = 0;  // Unix s: when the record last entered or renewed sleep; 0 never
  int newThreadNum = 0;   // new pids while active, since the last recovery
  bool status = true;     // true active, false sleeping
  bool newCreate = false;  // true during the pass that created the record
};

// The watched-process collector with its state (ProcessDataMap) and the gauge series it set.
class ProcessWatcher {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  ProcessWatcher(HostPaths host, ProcessCpuTable& cpu, Clock now);

  // The collector pass over the given watch list.
  CollectorResult Collect(const MonitorProcessList& watch);

  // The record of a watched name (not stored when new); changes apply to the stored record.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const MonitorProcess& m);
  void setProcRecord(ProcHistoryWithName& r, int& stable, int32_t pid);

 private:
  HostPaths host_;
  ProcessCpuTable& cpu_;
  Clock now_;
  std::mutex mu_;  // one pass at a time
  // name -> record; expires 8 h after the last store, swept every 24 h. Guarded by mu_.
  ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  std::set<std::vector<std::string>> series_;  // guarded by mu_: gauge labels set last pass
};

// The agent's watcher (process-wide).
ProcessWatcher& ProcessWatch();

// ---- Collectors ----

CollectorResult PortMetrics(const HostPaths& host, const PortList& ports);
CollectorResult PortMetrics();
CollectorResult ProcessMetricsSafe();
CollectorResult ProcessStatus(const HostPaths& host);
CollectorResult ProcessStatus();

struct Process {
  double Count = 0;
  double UsedPercent = 0;
};
// Tasks (threads of every process) on the host and their share of pid_max. A process that
// exits between the two listings is skipped.
Result<Process> ProcessPercentThread(const HostPaths& host);
CollectorResult ProcessPercent(const HostPaths& host);
CollectorResult ProcessPercent();

// Refreshes the agent's own CPU figure and its updater's (one shared window); called every
// interval.agent seconds.
void UpdateProcessStat(const HostPaths& host, std::chrono::milliseconds window);
void UpdateProcessStat();
// Refreshes the CPU figures of the processes the watch list matches (one shared window);
// called every transfer.interval / 2 seconds.
void UpdateCommonProcessStat(const HostPaths& host, const MonitorProcessList& watch,
                             std::chrono::milliseconds window);
void UpdateCommonProcessStat();
