// Disk capacity (DfMetrics) and disk I/O (IOStatsMetrics) collectors, and the once-a-second
// refresh of the disk counters (UpdateDiskStats) that keeps the two newest readings per device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "funcs/funcs.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/mounts.h"

// The sector size of every device in /proc/diskstats.
inline constexpr uint64_t kDiskSectorBytes = 512;

// Element 0 the newest reading, element 1 the one before (empty until the second refresh).
using DiskStatsPair = std::array<std::optional<DiskStats>, 2>;
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// Difference functions: newest minus previous (unsigned).
using IODiffFunc = uint64_t (*)(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadSectors(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteSectors(const DiskStats& now, const DiskStats& prev);
uint64_t IOMsecTotal(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadRequests(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteRequests(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadMerged(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteMerged(const DiskStats& now, const DiskStats& prev);
// Milliseconds per completed request: (Δread ms + Δwrite ms) / (Δreads + Δwrites), 0 without
// requests.
uint64_t IOAwait(const DiskStats& now, const DiskStats& prev);
// Milliseconds between the two readings.
uint64_t TS(const DiskStats& now, const DiskStats& prev);

// The mount filters of the configuration (collector.filesys.*).
MountFilters MountFiltersFromConfig(const GlobalConfig& cfg);

// The capacity of one listed mount: BuildDeviceUsage unless a test replaces it.
using UsageFunc = std::function<Result<DeviceUsage>(
    const std::string& device, const std::string& mount_point, const std::string& read_only)>;

// Capacity samples of every listed mount (statfs through host); sets the capacity gauges of
// file systems that report inodes. std::nullopt when the mounts file cannot be read.
CollectorResult DfMetricsOn(const HostPaths& host, const GlobalConfig& cfg,
                            const UsageFunc& usage = {});

// The per-device disk counters: diskStatsMap with its lock dsLock.
class DiskIoHistory {
 public:
  // release gives the kernel release that decides the /proc/diskstats layout.
  DiskIoHistory(HostPaths host, std::function<std::string()> release);

  // Reads /proc/diskstats and applies it; the error is logged and returned.
  Status UpdateDiskStats();
  // Applies one reading. When the number of devices differs from the table's, the table is
  // rebuilt: devices that are gone are dropped and new readings start with zero differences.
  // A device read again within the same whole second keeps its pair.
  void Apply(const std::vector<DiskStats>& readings);
  // f applied to the device's pair; 0 when it is absent or has no previous reading.
  uint64_t IODelta(const std::string& device, IODiffFunc f) const;
  // A copy of the whole table.
  DiskStatsMap GetDiskStats() const;
  // The I/O samples of the devices kept by the lists; sets the I/O gauges.
  std::vector<MetricValue> IOStatsMetrics(const FilterList& devices) const;

 private:
  uint64_t IODeltaLocked(const std::string& device, IODiffFunc f) const;

  HostPaths host_;
  std::function<std::string()> release_;
  mutable std::shared_mutex dsLock;
  DiskStatsMap diskStatsMap;  // guarded by dsLock
};

// The agent's own table (real host paths, the release read at start-up).
DiskIoHistory& AgentDiskIo();

CollectorResult DfMetrics();
CollectorResult IOStatsMetrics();
// Reads the disk counters into the history; called once a second by the history task, which
// ignores the error (it is logged here).
void UpdateDiskStats();
// The whole table, for the inspection route.
DiskStatsMap GetDiskStats();
