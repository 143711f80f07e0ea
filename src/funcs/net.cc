/*
 * Keeps the newest and previous counter readings for each network interface and turns their
 * differences into per-second rates. UpdateIfStats reads the interfaces that match the prefixes,
 * and Apply rebuilds the table under the exclusive lock, removing the gauge series of interfaces
 * that vanished. NetMetrics, NetDelta and GetIfStats read the table under the shared lock.
 */
#include "funcs/net.h"

#include <chrono>
#include <mutex>

#include "config/config.h"
#include "funcs/gauges.h"
#include "log/log.h"

// Each difference is the newest reading minus the previous one. A counter that decreased gives a
// negative figure, and the samples pass it on unchanged.
int64_t NetInBytes(const NetIf& n, const NetIf& p) { return n.InBytes - p.InBytes; }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return n.OutBytes - p.OutBytes; }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return n.InPackages - p.InPackages; }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return n.OutPackages - p.OutPackages; }
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return n.InErrors - p.InErrors; }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return n.OutErrors - p.OutErrors; }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return n.InDropped - p.InDropped; }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return n.OutDropped - p.OutDropped; }
// Uses the readings' monotonic stamps, truncated to whole seconds, so readings 1.9 s apart give 1.
int64_t NetTS(const NetIf& n, const NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.Mono - p.Mono).count();
}

Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes) {
  return ReadNetIfs(AgentHost(), prefixes);
}

NetIfHistory::NetIfHistory(HostPaths host) : host_(std::move(host)) {}

Status NetIfHistory::UpdateIfStats(const std::vector<std::string>& prefixes) {
  auto readings = ReadNetIfs(host_, prefixes);
  if (!readings) {
    ERROR("[funcs][UpdateIfStats] collect iface stats failed:", readings.error());
    return readings.error();
  }
  Apply(std::move(*readings));
  return OkStatus();
}

void NetIfHistory::Apply(std::vector<NetIf> readings) {
  std::unique_lock lock(isLock);
  auto gone = RebuildPairs(
      ifaceStatsMap, std::move(readings), [](const NetIf& r) { return r.Iface; },
      [](const NetIf&, const NetIf&) { return false; });
  // Only these four gauges carry per-interface series, so they are the ones cleared for interfaces
  // that are missing from the reading.
  DeleteSeries(gone, {&ProNetInBytes, &ProNetOutBytes, &ProNetInPercent, &ProNetOutPercent});
}

int64_t NetIfHistory::NetDelta(const std::string& iface, NetDiffFunc f) const {
  std::shared_lock lock(isLock);
  return PairDelta(ifaceStatsMap, iface, f);
}

NetIfMap NetIfHistory::GetIfStats() const {
  std::shared_lock lock(isLock);
  return ifaceStatsMap;
}

namespace {
// Integer percentage of dropped packets (truncated), 0 without packets.
int64_t DropPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  return dropped * 100 / packets;
}
}  // namespace

std::vector<MetricValue> NetIfHistory::NetMetrics() const {
  std::vector<MetricValue> out;
  std::shared_lock lock(isLock);
  out.reserve(ifaceStatsMap.size() * 12);  // at most twelve samples per interface
  for (const auto& [name, pair] : ifaceStatsMap) {
    // An interface seen only once has no previous reading and gives no samples.
    if (!pair[0] || !pair[1]) continue;
    const NetIf& now = *pair[0];
    // Skips interfaces whose newest cumulative counters show no packets in either direction.
    if (now.InPackages == 0 && now.OutPackages == 0) continue;
    const int64_t in_bytes = PairDelta(pair, NetInBytes);
    const int64_t out_bytes = PairDelta(pair, NetOutBytes);
    const int64_t in_packets = PairDelta(pair, NetInPackages);
    const int64_t out_packets = PairDelta(pair, NetOutPackages);
    const int64_t in_errors = PairDelta(pair, NetInErrors);
    const int64_t out_errors = PairDelta(pair, NetOutErrors);
    const int64_t in_dropped = PairDelta(pair, NetInDropped);
    const int64_t out_dropped = PairDelta(pair, NetOutDropped);
    const int64_t secs = PairDelta(pair, NetTS);
    // Readings less than a second apart give no rate (a division by zero otherwise).
    if (secs <= 0) continue;
    const double d = static_cast<double>(secs);

    const double in_rate = static_cast<double>(in_bytes) / d;
    const double out_rate = static_cast<double>(out_bytes) / d;
    double in_percent = 0;
    double out_percent = 0;
    // Utilisation compares bits per second with the link speed. For example, 125000 bytes/s is
    // 1000000 bits, which is 10 percent of a 10000000 link. When the speed is 0, both percentages
    // stay 0.
    if (now.SpeedBits != 0) {
      const double speed = static_cast<double>(now.SpeedBits);
      in_percent = 100 * static_cast<double>(static_cast<int64_t>(in_rate) * 8) / speed;
      out_percent = 100 * static_cast<double>(static_cast<int64_t>(out_rate) * 8) / speed;
    }

    const std::string tag = "iface=" + name;
    out.push_back(NewMetricValue("sys.host.net.in.bytes", "gauge", tag, in_rate));
    out.push_back(NewMetricValue("sys.host.net.out.bytes", "gauge", tag, out_rate));
    out.push_back(NewMetricValue("sys.host.net.in.packets", "gauge", tag, static_cast<double>(in_packets) / d));
    out.push_back(NewMetricValue("sys.host.net.out.packets", "gauge", tag, static_cast<double>(out_packets) / d));
    out.push_back(NewMetricValue("sys.host.net.in.errors", "gauge", tag, static_cast<double>(in_errors) / d));
    out.push_back(NewMetricValue("sys.host.net.out.errors", "gauge", tag, static_cast<double>(out_errors) / d));
    // Dropped counts are the totals over the interval; unlike the other counters, they are not
    // divided by the seconds.
    out.push_back(NewMetricValue("sys.host.net.in.dropped", "gauge", tag, static_cast<double>(in_dropped)));
    out.push_back(NewMetricValue("sys.host.net.out.dropped", "gauge", tag, static_cast<double>(out_dropped)));
    // An interface whose name contains "vent" gets no utilisation samples, although its percent
    // gauges below are still set.
    if (name.find("vent") == std::string::npos) {
      out.push_back(NewMetricValue("sys.host.net.in.percent", "gauge", tag, in_percent));
      out.push_back(NewMetricValue("sys.host.net.out.percent", "gauge", tag, out_percent));
    }
    // This is a truncated integer percent: 3 dropped out of 200 packets gives 1.
    out.push_back(NewMetricValue("sys.host.net.in.dropped.percent", "gauge", tag,
                                 static_cast<double>(DropPercent(in_dropped, in_packets))));
    out.push_back(NewMetricValue("sys.host.net.out.dropped.percent", "gauge", tag,
                                 static_cast<double>(DropPercent(out_dropped, out_packets))));
    const std::vector<std::string> label{name};
    ProNetInBytes.WithLabelValues(label).Set(in_rate);
    ProNetOutBytes.WithLabelValues(label).Set(out_rate);
    ProNetInPercent.WithLabelValues(label).Set(in_percent);
    ProNetOutPercent.WithLabelValues(label).Set(out_percent);
  }
  return out;
}

NetIfHistory& AgentNetIfs() {
  // Created on the first call with the agent's host paths and never freed.
  static NetIfHistory* h = new NetIfHistory(AgentHost());
  return *h;
}

CollectorResult NetMetrics() { return AgentNetIfs().NetMetrics(); }

void UpdateIfStats() {
  // The error has already been logged inside UpdateIfStats and is discarded here.
  auto cfg = Config();
  (void)AgentNetIfs().UpdateIfStats(cfg->collector.ifaceprefix);
}
