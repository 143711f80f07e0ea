/*
 * Counts every task (thread) on the host by listing each pid's task directory, then sets that
 * count against the kernel's pid_max to give a share. ProcessPercentThread reads the data and
 * returns both figures. ProcessPercent turns them into two gauge samples, or logs the error and
 * returns nothing. The no-argument form uses the agent's own host paths.
 */
#include "funcs/process_count.h"

#include <set>

#include "common/file/file.h"
#include "common/format.h"
#include "log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/proc_pid.h"

Result<Process> ProcessPercentThread(const HostPaths& host) {
  auto max_text = ToTrimString(host.proc + "/sys/kernel/pid_max");
  if (!max_text) return max_text.error();
  double pid_max = 0;
  // pid_max is parsed as a float, so the share below is computed in floating point.
  if (!ParseFloat64(*max_text, pid_max)) {
    return Error(Errc::kInvalid, Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", *max_text));
  }
  auto pids = ListPids(host);
  if (!pids) {
    ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return pids.error();
  }
  // A set, so a task id listed under more than one pid is counted once.
  std::set<int32_t> tasks;
  for (int32_t pid : *pids) {
    auto t = ListTasks(host, pid);
    if (!t) {
      // Only a vanished process is skipped; any other read error aborts the whole count.
      if (t.error().code == Errc::kNotFound) continue;  // exited since the listing
      ERRORF("[sys][ProcessPercentThread] read file %s error",
             host.proc + "/" + std::to_string(pid) + "/task");
      return t.error();
    }
    tasks.insert(t->begin(), t->end());
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  // Example: 1638 tasks with pid_max 32768 give 1638 * 100 / 32768 ≈ 5.0.
  p.UsedPercent = p.Count * 100 / pid_max;
  return p;
}

CollectorResult ProcessPercent(const HostPaths& host) {
  auto p = ProcessPercentThread(host);
  if (!p) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", p.error());
    return std::nullopt;
  }
  const std::vector<std::string> none;
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.process.count.percent", "gauge", none, p->UsedPercent),
      NewMetricValue("sys.host.process.count", "gauge", none, p->Count),
  };
}

CollectorResult ProcessPercent() { return ProcessPercent(AgentHost()); }
