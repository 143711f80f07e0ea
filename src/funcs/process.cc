/*
 * Keeps a table of per-process CPU percentages filled by two refreshes, one for the agent and its
 * updater and one for the watched processes. It also offers one-off CPU and memory figures.
 * SampleCpuPercent reads each pid's CPU ticks, sleeps for the window, reads them again and turns
 * the tick difference into a percentage of one CPU. Each entry records the sources that reported
 * it in a bit mask.
 */
#include "funcs/process.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "funcs/process_match.h"
#include "log/log.h"
#include "toolkits/sys/proc_pid.h"

void ProcessCpuTable::Replace(Source source, const std::map<int32_t, double>& figures) {
  // Clears this source's bit from pids that are missing from figures, and erases an entry only
  // once no source bit remains. A pid reported by both sources keeps whichever percent was written
  // last.
  const unsigned bit = 1u << source;
  std::unique_lock lock(GProcessCPUMapLocker);
  for (auto it = GProcessCPUMap.begin(); it != GProcessCPUMap.end();) {
    if ((it->second.sources & bit) && !figures.contains(it->first)) {
      it->second.sources &= ~bit;
      if (it->second.sources == 0) {
        it = GProcessCPUMap.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const auto& [pid, pct] : figures) {
    Entry& e = GProcessCPUMap[pid];
    e.percent = pct;
    e.sources |= bit;
  }
}

void ProcessCpuTable::addProcessStat(Source source, int32_t pid, double percent) {
  std::unique_lock lock(GProcessCPUMapLocker);
  Entry& e = GProcessCPUMap[pid];
  e.percent = percent;
  e.sources |= 1u << source;
}

Result<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  std::shared_lock lock(GProcessCPUMapLocker);
  auto it = GProcessCPUMap.find(pid);
  if (it == GProcessCPUMap.end()) {
    ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return Error(Errc::kNotFound, "[getProcessStat] GProcessCPUMap no this pid");
  }
  return it->second.percent;
}

size_t ProcessCpuTable::size() const {
  std::shared_lock lock(GProcessCPUMapLocker);
  return GProcessCPUMap.size();
}

ProcessCpuTable& ProcessCpu() {
  static auto* t = new ProcessCpuTable();
  return *t;
}

Result<double> getProcessStat(int32_t pid) { return ProcessCpu().getProcessStat(pid); }

std::map<int32_t, double> SampleCpuPercent(const HostPaths& host, const std::set<int32_t>& pids,
                                           std::chrono::milliseconds window) {
  struct First {
    uint64_t ticks = 0, start = 0;
    bool ok = false;
  };
  std::map<int32_t, First> first;
  std::map<int32_t, double> out;
  for (int32_t pid : pids) {
    auto s = ReadPidStat(host, pid);
    First& f = first[pid];
    if (!s) {
      ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", s.error());
      out[pid] = 0;
      continue;
    }
    // The start time is kept so that the second read can tell whether the pid now belongs to a
    // different process.
    f = First{s->Utime + s->Stime, s->StartTime, true};
  }
  auto t0 = std::chrono::steady_clock::now();
  // first holds an entry for every pid, even failed ones, so the single sleep is skipped only when
  // pids is empty. wall is the measured elapsed time, not the requested window.
  if (!first.empty()) std::this_thread::sleep_for(window);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [pid, f] : first) {
    if (!f.ok) continue;
    auto s = ReadPidStat(host, pid);
    if (!s || s->StartTime != f.start) {
      ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n",
             s ? Error(Errc::kNotFound, "process exited") : s.error());
      out[pid] = 0;
      continue;
    }
    double ticks = static_cast<double>(s->Utime + s->Stime - f.ticks);
    // Ticks divided by the clock rate give CPU seconds. For example, 50 ticks at 100 per second
    // over 1.0 s of wall time is 50 percent, and a process running on several CPUs can exceed 100.
    out[pid] = wall > 0 ? ticks / static_cast<double>(ClockTicks()) / wall * 100 : 0;
  }
  return out;
}

double GetPIDCPUPercent(int32_t pid) {
  auto r = SampleCpuPercent(AgentHost(), {pid}, std::chrono::seconds(1));
  return r[pid];
}

Result<int32_t> GetMemUsage(const HostPaths& host, int32_t pid) {
  auto rss = ReadRssBytes(host, pid);
  if (!rss) return rss.error();
  // Resident set size in whole MiB, truncated, so 10485759 bytes gives 9.
  return static_cast<int32_t>(*rss / (1024 * 1024));
}

Result<int32_t> GetMemUsage(int32_t pid) { return GetMemUsage(AgentHost(), pid); }

// ---- CPU refreshes ----

void UpdateProcessStat(const HostPaths& host, std::chrono::milliseconds window) {
  const int32_t self = static_cast<int32_t>(::getpid());
  std::set<int32_t> pids{self};
  if (auto u = getPid(host, kAgentUpdatePath)) {
    int32_t upid = 0;
    // The updater's pid is added only when the text read for kAgentUpdatePath starts with a
    // decimal number.
    if (std::from_chars(u->data(), u->data() + u->size(), upid).ec == std::errc{}) pids.insert(upid);
  }
  auto figures = SampleCpuPercent(host, pids, window);
  for (auto& [pid, pct] : figures) pct = std::max(0.0, pct);
  ProcessCpu().Replace(ProcessCpuTable::kAgentSource, figures);
}

void UpdateProcessStat() { UpdateProcessStat(AgentHost(), std::chrono::seconds(1)); }

void UpdateCommonProcessStat(const HostPaths& host, const MonitorProcessList& watch,
                             std::chrono::milliseconds window) {
  std::set<int32_t> pids;
  // An empty watch list skips the process scan, and Replace with an empty map then clears every
  // pid of the common source.
  if (!watch.empty()) {
    auto all = ListProcessCmdlines(host);
    if (!all) {
      ERRORF("[funcs][UpdateCommonProcessStat] list processes failed: %s", all.error().text);
      return;
    }
    for (const MonitorProcess& m : watch) {
      auto found = getInfoByProcName(m, *all);
      if (!found) {
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", found.error().text);
        // A watch entry that fails to match is logged and skipped, and the pids of the other
        // entries are still sampled.
        continue;
      }
      pids.insert(found->begin(), found->end());
    }
  }
  ProcessCpu().Replace(ProcessCpuTable::kCommonSource, SampleCpuPercent(host, pids, window));
}

void UpdateCommonProcessStat() {
  UpdateCommonProcessStat(AgentHost(), *MonitorProcesses(), std::chrono::seconds(1));
}
