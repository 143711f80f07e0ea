/*
 * Reports a 1-or-0 alive sample for each watched port, plus a gauge holding the port's socket
 * count, from one read of the bound-port table. A function-local set, guarded by a mutex,
 * remembers which gauge series were set on the last pass. This lets the series of ports dropped
 * from the watch list be deleted.
 */
#include "funcs/port.h"

#include <mutex>
#include <set>

#include "common/format.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/net_sockets.h"

CollectorResult PortMetrics(const HostPaths& host, const PortList& ports) {
  static std::mutex mu;
  static std::set<std::string>* series = new std::set<std::string>();  // guarded by mu
  std::lock_guard lock(mu);
  std::vector<MetricValue> out;
  std::set<std::string> now;
  if (!ports.empty()) {
    auto counts = BoundPorts(host);
    if (!counts) {
      ERRORF("[sys][PortMetrics] read %s failed, error:%s", host.proc + "/net", counts.error().text);
      // When the read fails, an empty list is returned and the remembered series are left
      // untouched.
      return out;
    }
    for (uint32_t p : ports) {
      auto it = counts->find(p);
      const double v = it == counts->end() ? 0 : static_cast<double>(it->second);
      out.push_back(NewMetricValue("sys.host.port.alive", "gauge", Sprintf("port=%d", p),
                                   v != 0 ? 1 : 0));
      std::string label = std::to_string(p);
      ProPortAlive.WithLabelValues({label}).Set(v);
      now.insert(std::move(label));
    }
  }
  for (const auto& label : *series) {
    if (!now.contains(label)) ProPortAlive.DeleteLabelValues({label});
  }
  *series = std::move(now);
  return out;
}

CollectorResult PortMetrics() { return PortMetrics(AgentHost(), *Ports()); }
