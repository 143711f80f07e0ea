// Network interface collector (NetMetrics) and the refresh of the interface counters
// (UpdateIfStats), which keeps the two newest readings per interface.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"
#include "funcs/pair_table.h"
#include "toolkits/sys/netdev.h"

// Element 0 the newest reading, element 1 the one before (empty after the first refresh).
using NetIfPair = ReadingPair<NetIf>;
using NetIfMap = std::map<std::string, NetIfPair>;

// Difference functions: newest minus previous.
using NetDiffFunc = int64_t (*)(const NetIf& now, const NetIf& prev);
int64_t NetInBytes(const NetIf& now, const NetIf& prev);
int64_t NetOutBytes(const NetIf& now, const NetIf& prev);
int64_t NetInPackages(const NetIf& now, const NetIf& prev);
int64_t NetOutPackages(const NetIf& now, const NetIf& prev);
int64_t NetInErrors(const NetIf& now, const NetIf& prev);
int64_t NetOutErrors(const NetIf& now, const NetIf& prev);
int64_t NetInDropped(const NetIf& now, const NetIf& prev);
int64_t NetOutDropped(const NetIf& now, const NetIf& prev);
// Whole seconds between the two readings (truncated).
int64_t NetTS(const NetIf& now, const NetIf& prev);

// The readings of the interfaces whose names start with one of the prefixes (all when empty).
Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes);

// The per-interface counters: ifaceStatsMap with its lock isLock, rebuilt from each reading.
class NetIfHistory {
 public:
  explicit NetIfHistory(HostPaths host);

  // Reads the interfaces kept by prefixes and applies them; the error is logged and returned.
  Status UpdateIfStats(const std::vector<std::string>& prefixes);
  // Applies one whole reading: each reading becomes its interface's newest and the former
  // newest the previous; an interface missing from the reading is dropped and its gauges are
  // removed.
  void Apply(std::vector<NetIf> readings);
  // f applied to the interface's pair; 0 when it is absent or has no previous reading.
  int64_t NetDelta(const std::string& iface, NetDiffFunc f) const;
  NetIfMap GetIfStats() const;
  // The samples of every interface with a previous reading and packets; sets the gauges.
  std::vector<MetricValue> NetMetrics() const;

 private:
  HostPaths host_;
  mutable std::shared_mutex isLock;
  NetIfMap ifaceStatsMap;  // guarded by isLock
};

// The agent's own table (real host paths).
NetIfHistory& AgentNetIfs();

CollectorResult NetMetrics();
// Reads the interface counters into the history; called every interval.net seconds by the
// history task, which ignores the error (it is logged here).
void UpdateIfStats();
