/*
 * Reads the host's load averages once, sets the three load gauges from them and returns the same
 * three figures as untagged gauge samples. A failed read is logged and gives std::nullopt, and no
 * gauge is touched.
 */
#include "funcs/loadavg.h"

#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/loadavg.h"

CollectorResult LoadAvgMetrics(const HostPaths& host) {
  auto l = LoadAvg(host);
  if (!l) {
    ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.error());
    return std::nullopt;
  }
  ProLoadAvg1Min.Set(l->Avg1min);
  ProLoadAvg5Min.Set(l->Avg5min);
  ProLoadAvg15Min.Set(l->Avg15min);
  const std::vector<std::string> none;
  std::vector<MetricValue> out;
  out.reserve(3);
  out.push_back(NewMetricValue("sys.host.loadavg1min", "gauge", none, l->Avg1min));
  out.push_back(NewMetricValue("sys.host.loadavg5min", "gauge", none, l->Avg5min));
  out.push_back(NewMetricValue("sys.host.loadavg15min", "gauge", none, l->Avg15min));
  return out;
}

CollectorResult LoadAvgMetrics() { return LoadAvgMetrics(AgentHost()); }
