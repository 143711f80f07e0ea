#include "funcs/process.h"

const std::map<int, std::string>& ProcessType() {
  static const auto* m = new std::map<int, std::string>{{1, "cmd"}, {2, "arg"}};
  return *m;
}

const std::map<std::string, Metric>& ProcessStatusMetricMap() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, Metric>();
    const std::pair<const char*, const char*> states[] = {
        {"R", "sys.host.process.count.status.r"},
        {"D", "sys.host.process.count.status.d"},
        {"S", "sys.host.process.count.status.s"},
        {"Z", "sys.host.process.count.status.z"},
    };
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

CollectorResult PortMetrics() { return std::vector<MetricValue>{}; }
CollectorResult ProcessMetricsSafe() { return std::vector<MetricValue>{}; }
CollectorResult ProcessStatus() { return std::vector<MetricValue>{}; }
CollectorResult ProcessPercent() { return std::vector<MetricValue>{}; }
void UpdateProcessStat() {}
void UpdateCommonProcessStat() {}
