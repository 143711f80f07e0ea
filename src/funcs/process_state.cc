/*
 * Counts the host's processes by state letter and reports one gauge each for R, D, S and Z, with 0
 * when no process is in that state. The letter-to-metric map is built once from the metric
 * catalogue. A state whose metric name is missing from the catalogue gets no entry and is not
 * reported.
 */
#include "funcs/process_state.h"

#include "common/format.h"
#include "log/log.h"
#include "toolkits/sys/proc_pid.h"

const std::map<std::string, Metric>& ProcessStatusMetricMap() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, Metric>();
    const std::pair<const char*, const char*> states[] = {
        {"R", "sys.host.process.count.status.r"},
        {"D", "sys.host.process.count.status.d"},
        {"S", "sys.host.process.count.status.s"},
        {"Z", "sys.host.process.count.status.z"},
    };
    // The whole catalogue Metric is stored, not only its name; a name found in several groups
    // keeps the last one seen.
    for (const auto& [group, entries] : MetricOverview()) {
      for (const Metric& e : entries) {
        for (const auto& [letter, name] : states) {
          if (e.Name == name) (*out)[letter] = e;
        }
      }
    }
    return out;
  }();
  return *m;
}

CollectorResult ProcessStatus(const HostPaths& host) {
  auto pids = ListPids(host);
  if (!pids) {
    ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.error().text);
    return std::nullopt;
  }
  std::map<char, int64_t> counts;
  for (int32_t pid : *pids) {
    auto st = ReadPidStat(host, pid);
    if (!st) {
      if (st.error().code != Errc::kNotFound) {  // a process that left is no failure
        ERRORF("[processStatus] get process status failed, err: %s", st.error().text);
      }
      continue;
    }
    // Children of pid 2 (kernel threads on Linux) are left out of every count.
    if (st->Ppid == 2) {
      if (AgentLogEnabled(kLevelDebug)) {
        DEBUGF("[processStatus] kernel process %s", Sprintf("{\"pid\":%d}", pid));
      }
      continue;
    }
    // Other states, such as T or I, are counted here but have no metric, so they are not reported.
    ++counts[st->State];
  }
  std::vector<MetricValue> out;
  const std::vector<std::string> none;
  for (const auto& [letter, metric] : ProcessStatusMetricMap()) {
    // Map keys are one-letter strings, so the first character is the state.
    auto it = counts.find(letter[0]);
    out.push_back(NewMetricValue(metric.Name, "gauge", none,
                                 it == counts.end() ? 0.0 : static_cast<double>(it->second)));
  }
  return out;
}

CollectorResult ProcessStatus() { return ProcessStatus(AgentHost()); }
