/*
 * Samples the busiest processes over one window, leaving out the agent's own pid. It reports each
 * process's CPU, memory and open-file figures as samples tagged with pid, process and user, and as
 * gauge series labelled with process and pid. Series of processes that dropped out of the list are
 * deleted. The no-argument form samples the agent's host for one second.
 */
#include "funcs/top.h"

#include <unistd.h>

#include <mutex>
#include <set>

#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/top.h"

CollectorResult Top(const HostPaths& host, std::chrono::milliseconds window) {
  static std::mutex mu;
  // Shared by every call: the gauge labels the last successful call set. Never freed.
  static auto* series = new std::set<std::vector<std::string>>();  // guarded by mu
  TopOptions opts;
  opts.window = window;
  opts.exclude_pid = static_cast<int32_t>(::getpid());
  // Sampling runs before the lock, so the window does not hold mu; only the gauge update is
  // serialized.
  auto top = ::Top(host, opts);
  if (!top) {
    ERROR("[funcs][Top] get top5 info failed:", top.error());
    // On failure the previous series stay in the gauges, because the sweep below is skipped.
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  std::set<std::vector<std::string>> now;
  std::lock_guard lock(mu);
  for (const TopUsage& u : *top) {
    const std::string tag = Sprintf("pid=%d,process=%s,user=%s", u.Pid, TagValue(u.Process),
                                    TagValue(u.User));
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", "gauge", tag, u.Cpu));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", "gauge", tag, u.Mem));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", "gauge", tag, u.File));
    std::vector<std::string> labels{u.Process, std::to_string(u.Pid)};
    ProTopProcessCpu.WithLabelValues(labels).Set(u.Cpu);
    ProTopProcessMem.WithLabelValues(labels).Set(u.Mem);
    ProTopProcessOpenFile.WithLabelValues(labels).Set(u.File);
    now.insert(std::move(labels));
  }
  // Processes that left the list leave the gauges too.
  for (const auto& labels : *series) {
    // Label sets still in the list are kept; the others are deleted from all three gauges.
    if (now.contains(labels)) continue;
    ProTopProcessCpu.DeleteLabelValues(labels);
    ProTopProcessMem.DeleteLabelValues(labels);
    ProTopProcessOpenFile.DeleteLabelValues(labels);
  }
  *series = std::move(now);
  return out;
}

CollectorResult Top() { return Top(AgentHost(), std::chrono::seconds(1)); }
