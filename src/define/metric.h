// The metric catalogue: built-in metric names with a Chinese display name and an English
// annotation, grouped by kind. Built once, never changed.
#pragma once

#include <map>
#include <string>
#include <vector>

struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

// Group name -> entries in catalogue order. Groups without entries are present and empty.
const std::map<std::string, std::vector<Metric>>& MetricOverview();
// The catalogue as the local API returns it: groups in byte order, empty groups as null.
std::string MetricOverviewJson();

// Names used by the collectors.
namespace metricname {
inline constexpr const char* kProcessCountPercent = "sys.host.process.count.percent";
inline constexpr const char* kProcessCount = "sys.host.process.count";
}  // namespace metricname
