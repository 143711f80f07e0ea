// Disk capacity (DfMetrics) and disk I/O (IOStatsMetrics) collectors, and the once-a-second
// refresh of the disk counters (UpdateDiskStats) that keeps the two newest readings per device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "funcs/funcs.h"
#include "funcs/pair_table.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/mounts.h"

// The sector size of every device in /proc/diskstats.
inline constexpr uint64_t kDiskSectorBytes = 512;

// Element 0 the newest reading, element 1 the one before (empty until the second refresh).
using DiskStatsPair = ReadingPair<DiskStats>;
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// Difference functions: newest minus previous (unsigned). The kernel keeps the millisecond
// fields (MsecRead, MsecWrite, MsecTotal, MsecWeightedTotal) in 32 bits, so they wrap every
// 49.7 days of busy time; their differences are taken modulo 2^32.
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
// True when one of the 64-bit counters is lower in now than in prev (a device that was
// replaced under the same name, a driver reset): its differences mean nothing.
bool IOCounterWentBack(const DiskStats& now, const DiskStats& prev);

// The mount filters of the configuration (collector.filesys.*).
MountFilters MountFiltersFromConfig(const GlobalConfig& cfg);

// The capacity of one listed mount: the time-limited statfs unless a test replaces it.
using UsageFunc = std::function<Result<DeviceUsage>(
    const std::string& device, const std::string& mount_point, const std::string& read_only)>;

// The capacity collector. Each statfs runs with a time limit off the collector's thread: a
// mount that does not answer in time (a hung network file system) is skipped for a while,
// logged once, and retried only after its abandoned call has returned. The capacity gauges of
// file systems that are no longer mounted are removed.
class DfCollector {
 public:
  struct Options {
    std::chrono::milliseconds statfs_limit{5000};
    std::chrono::milliseconds hung_skip{std::chrono::minutes(10)};
    TimedStatfs::StatFn statfs;  // empty: statfs(2)
  };
  explicit DfCollector(HostPaths host) : DfCollector(std::move(host), Options{}) {}
  DfCollector(HostPaths host, Options opts);

  // Capacity samples of every listed mount; sets the capacity gauges of file systems that
  // report inodes. std::nullopt when the mounts file cannot be read.
  CollectorResult Collect(const GlobalConfig& cfg, const UsageFunc& usage = {});

 private:
  // The capacity of each mount, in order. The answers for early_points (asked before the
  // mounts file was read) are taken from early; the other mounts are asked in one more batch.
  // A hung mount's entry is Errc::kUnavailable (logged here once); so is a mount still skipped.
  std::vector<Result<DeviceUsage>> Usages(const std::vector<MountEntry>& mounts,
                                          const std::vector<std::string>& early_points,
                                          std::vector<Result<struct statfs>> early);
  bool Skipped(const std::string& mount_point, std::chrono::steady_clock::time_point now) const;
  std::string PathOf(const std::string& mount_point) const;

  HostPaths host_;
  Options opts_;
  TimedStatfs statfs_;
  std::mutex mu_;  // one pass at a time
  MountList mount_list_;  // guarded by mu_
  // Mount points asked in the last pass: asked first in the next one.
  std::vector<std::string> last_points_;  // guarded by mu_
  // Mount point -> the moment it may be tried again, for mounts that did not answer.
  std::map<std::string, std::chrono::steady_clock::time_point> hung_;  // guarded by mu_
  // (device, mount point) of the capacity gauges set so far.
  std::set<std::vector<std::string>> series_;  // guarded by mu_
};

// One pass of a fresh DfCollector on host (no state kept between calls).
CollectorResult DfMetricsOn(const HostPaths& host, const GlobalConfig& cfg,
                            const UsageFunc& usage = {});

// The per-device disk counters: diskStatsMap with its lock dsLock.
class DiskIoHistory {
 public:
  // release gives the kernel release that decides the /proc/diskstats layout.
  DiskIoHistory(HostPaths host, std::function<std::string()> release);

  // Reads /proc/diskstats and applies it; the error is logged and returned.
  Status UpdateDiskStats();
  // Applies one whole reading: the table is rebuilt from it. A device read again keeps its
  // newest reading as the previous one (its pair unchanged when read within the same whole
  // second); a new device has no previous reading; a device that is gone is dropped and its
  // I/O gauges are removed.
  void Apply(const std::vector<DiskStats>& readings);
  // f applied to the device's pair; 0 when it is absent or has no previous reading.
  uint64_t IODelta(const std::string& device, IODiffFunc f) const;
  // A copy of the whole table.
  DiskStatsMap GetDiskStats() const;
  // The I/O samples of the devices kept by the lists; sets the I/O gauges. A device whose
  // 64-bit counters went backwards is skipped for the pass.
  std::vector<MetricValue> IOStatsMetrics(const FilterList& devices) const;

 private:
  HostPaths host_;
  std::function<std::string()> release_;
  mutable std::shared_mutex dsLock;
  DiskStatsMap diskStatsMap;  // guarded by dsLock
};

// The agent's own table (real host paths, the kernel release of toolkits/sys).
DiskIoHistory& AgentDiskIo();
// The agent's own capacity collector.
DfCollector& AgentDf();

CollectorResult DfMetrics();
CollectorResult IOStatsMetrics();
// Reads the disk counters into the history; called once a second by the history task, which
// ignores the error (it is logged here).
void UpdateDiskStats();
// The whole table, for the inspection route.
DiskStatsMap GetDiskStats();
