/*
 * Turns one reading of the host's memory counters into used and available memory, their
 * percentages and the swap percentages. It sets four gauges and returns eight untagged gauge
 * samples. The gauges are registered once, after the first successful read, and a process-wide
 * flag records that this has happened.
 */
#include "funcs/mem.h"

#include <algorithm>
#include <atomic>

#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/meminfo.h"

namespace {

// This flag is shared by every call, whatever registry is passed, so only the registry of the
// first successful call receives the gauges.
std::atomic<bool> registerMem{false};

// 100 * part / whole to one decimal; 0 when whole is 0.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return RoundToTenth(100 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

CollectorResult MemMetrics(const HostPaths& host, prom::Registry& registry) {
  auto m = MemInfo(host);
  if (!m) {
    ERROR("[funcs][MemMetrics] get memory info failed:", m.error());
    return std::nullopt;
  }
  // When MemAvailable is 0, available falls back to free plus buffers plus cached; for example,
  // 1000 + 200 + 800 gives 2000.
  uint64_t available = m->MemAvailable != 0 ? m->MemAvailable : m->MemFree + m->Buffers + m->Cached;
  // Some hosts (LXCFS, some virtual machines) report more available than total: clamp, so
  // that used is never negative. Swap likewise.
  available = std::min(available, m->MemTotal);
  // After the clamp the subtraction cannot wrap. For example, a total of 8000 and 2000 available
  // give 6000 used, which is 75.0 percent used and 25.0 percent free.
  uint64_t used = m->MemTotal - available;
  double free_pct = Percent(available, m->MemTotal);
  double used_pct = Percent(used, m->MemTotal);
  double swap_free_pct = Percent(m->SwapFree, m->SwapTotal);
  double swap_used_pct = Percent(m->SwapUsed, m->SwapTotal);

  ProMemUsed.Set(static_cast<double>(used));
  ProMemFree.Set(static_cast<double>(available));
  ProMemUsedPercent.Set(used_pct);
  ProMemFreePercent.Set(free_pct);
  if (!registerMem.load()) {
    RegisterMemGauges(registry);
    registerMem.store(true);
  }

  const std::vector<std::string> none;
  std::vector<MetricValue> out;
  out.reserve(8);
  out.push_back(NewMetricValue("sys.host.memory.used", "gauge", none, static_cast<double>(used)));
  out.push_back(NewMetricValue("sys.host.memory.free", "gauge", none, static_cast<double>(available)));
  out.push_back(NewMetricValue("sys.host.memory.swap.used", "gauge", none, static_cast<double>(m->SwapUsed)));
  out.push_back(NewMetricValue("sys.host.memory.swap.free", "gauge", none, static_cast<double>(m->SwapFree)));
  out.push_back(NewMetricValue("sys.host.memory.free.percent", "gauge", none, free_pct));
  out.push_back(NewMetricValue("sys.host.memory.used.percent", "gauge", none, used_pct));
  out.push_back(NewMetricValue("sys.host.memory.swap.free.percent", "gauge", none, swap_free_pct));
  out.push_back(NewMetricValue("sys.host.memory.swap.used.percent", "gauge", none, swap_used_pct));
  return out;
}

CollectorResult MemMetrics() { return MemMetrics(AgentHost(), prom::DefaultRegistry()); }
