#include "funcs/disk.h"

#include <chrono>
#include <mutex>

#include "cgroup/cgroup.h"
#include "common/format.h"
#include "funcs/gauges.h"
#include "log/log.h"

uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) { return n.WriteRequests - p.WriteRequests; }
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) { return n.WriteMerged - p.WriteMerged; }

uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return ((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / requests;
}

uint64_t TS(const DiskStats& n, const DiskStats& p) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.Mono - p.Mono).count();
  return static_cast<uint64_t>(ms);
}

MountFilters MountFiltersFromConfig(const GlobalConfig& cfg) {
  const auto& c = cfg.collector;
  MountFilters f;
  f.device_white = c.filesys_mount_device.whitelist;
  f.device_black = c.filesys_mount_device.blacklist;
  f.point_white = c.filesys_mount_point.whitelist;
  f.point_black = c.filesys_mount_point.blacklist;
  f.fs_white = c.filesys_file_system.whitelist;
  f.fs_black = c.filesys_file_system.blacklist;
  return f;
}

CollectorResult DfMetricsOn(const HostPaths& host, const GlobalConfig& cfg,
                            const UsageFunc& usage) {
  auto mounts = ListMountPoint(host, MountFiltersFromConfig(cfg));
  if (!mounts) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  for (const auto& m : *mounts) {
    auto du = usage ? usage(m.Device, m.MountPoint, m.ReadOnly)
                    : BuildDeviceUsage(host, m.Device, m.MountPoint, m.ReadOnly);
    if (!du) {
      ERROR("[funcs][DfMetrics] collect disk capacity failed:", du.error(), m.Device, m.MountPoint);
      continue;
    }
    if (du->BlocksAll == 0) continue;
    const std::string tag = Sprintf("device=%s,mount=%s", m.Device, m.MountPoint);
    out.push_back(NewMetricValue("sys.host.disk.df.used", "gauge", tag, static_cast<double>(du->BlocksUsed)));
    out.push_back(NewMetricValue("sys.host.disk.df.free", "gauge", tag, static_cast<double>(du->BlocksFree)));
    out.push_back(NewMetricValue("sys.host.disk.df.used.percent", "gauge", tag, du->BlocksUsedPercent));
    out.push_back(NewMetricValue("sys.host.disk.df.free.percent", "gauge", tag, du->BlocksFreePercent));
    out.push_back(NewMetricValue("sys.host.disk.fs.ro", "gauge", tag, du->ReadOnly));
    if (du->InodesAll == 0) continue;
    out.push_back(NewMetricValue("sys.host.disk.inodes.used", "gauge", tag, static_cast<double>(du->InodesUsed)));
    out.push_back(NewMetricValue("sys.host.disk.inodes.free", "gauge", tag, static_cast<double>(du->InodesFree)));
    out.push_back(NewMetricValue("sys.host.disk.inodes.used.percent", "gauge", tag, du->InodesUsedPercent));
    out.push_back(NewMetricValue("sys.host.disk.inodes.free.percent", "gauge", tag, du->InodesFreePercent));
    const std::vector<std::string> labels{m.Device, m.MountPoint};
    ProDfFree.WithLabelValues(labels).Set(static_cast<double>(du->BlocksFree));
    ProDfUsed.WithLabelValues(labels).Set(static_cast<double>(du->BlocksUsed));
    ProDfFreePercent.WithLabelValues(labels).Set(du->BlocksFreePercent);
    ProDfUsedPercent.WithLabelValues(labels).Set(du->BlocksUsedPercent);
    ProInodesFree.WithLabelValues(labels).Set(static_cast<double>(du->InodesFree));
    ProInodesUsed.WithLabelValues(labels).Set(static_cast<double>(du->InodesUsed));
    ProInodesFreePercent.WithLabelValues(labels).Set(du->InodesFreePercent);
    ProInodesUsedPercent.WithLabelValues(labels).Set(du->InodesUsedPercent);
  }
  return out;
}

DiskIoHistory::DiskIoHistory(HostPaths host, std::function<std::string()> release)
    : host_(std::move(host)), release_(std::move(release)) {}

Status DiskIoHistory::UpdateDiskStats() {
  auto readings = ListDiskStats(host_, release_ ? release_() : std::string());
  if (!readings) {
    ERROR("[func][UpdateDiskStats] collect disk stats failed:", readings.error());
    return readings.error();
  }
  Apply(*readings);
  return OkStatus();
}

namespace {
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

void DiskIoHistory::Apply(const std::vector<DiskStats>& readings) {
  std::unique_lock lock(dsLock);
  // The table is rebuilt when the number of devices changed, which drops vanished devices.
  const bool rebuild = readings.size() != diskStatsMap.size();
  DiskStatsMap diskStatsMapTemp;
  for (const auto& r : readings) {
    auto it = diskStatsMap.find(r.Device);
    if (it != diskStatsMap.end() && it->second[0] &&
        UnixSeconds(it->second[0]->TS) == UnixSeconds(r.TS)) {
      if (rebuild) diskStatsMapTemp[r.Device] = it->second;
      continue;
    }
    if (rebuild) {
      diskStatsMapTemp[r.Device] = DiskStatsPair{r, r};
    } else if (it == diskStatsMap.end()) {
      diskStatsMap[r.Device] = DiskStatsPair{r, std::nullopt};
    } else {
      it->second = DiskStatsPair{r, std::move(it->second[0])};
    }
  }
  if (rebuild) diskStatsMap = std::move(diskStatsMapTemp);
}

uint64_t DiskIoHistory::IODeltaLocked(const std::string& device, IODiffFunc f) const {
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

uint64_t DiskIoHistory::IODelta(const std::string& device, IODiffFunc f) const {
  std::shared_lock lock(dsLock);
  return IODeltaLocked(device, f);
}

DiskStatsMap DiskIoHistory::GetDiskStats() const {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

std::vector<MetricValue> DiskIoHistory::IOStatsMetrics(const FilterList& devices) const {
  std::vector<MetricValue> out;
  std::shared_lock lock(dsLock);
  for (const auto& [dev, pair] : diskStatsMap) {
    if (!CheckRegexpList(dev, devices.whitelist, true)) continue;
    if (!CheckRegexpList(dev, devices.blacklist, false)) continue;
    const uint64_t read_sectors = IODeltaLocked(dev, IOReadSectors);
    const uint64_t write_sectors = IODeltaLocked(dev, IOWriteSectors);
    const uint64_t busy = IODeltaLocked(dev, IOMsecTotal);
    const uint64_t reads = IODeltaLocked(dev, IOReadRequests);
    const uint64_t writes = IODeltaLocked(dev, IOWriteRequests);
    const uint64_t await = IODeltaLocked(dev, IOAwait);
    const uint64_t read_merged = IODeltaLocked(dev, IOReadMerged);
    const uint64_t write_merged = IODeltaLocked(dev, IOWriteMerged);
    const uint64_t t = IODeltaLocked(dev, TS);
    const uint64_t e = t / 1000;  // whole seconds
    if (e == 0) continue;

    const std::string tag = "device=" + dev;
    const double read_bytes = static_cast<double>(read_sectors / e * kDiskSectorBytes);
    const double write_bytes = static_cast<double>(write_sectors / e * kDiskSectorBytes);
    out.push_back(NewMetricValue("sys.host.disk.io.read.bytes", "gauge", tag, read_bytes));
    out.push_back(NewMetricValue("sys.host.disk.io.write.bytes", "gauge", tag, write_bytes));
    out.push_back(NewMetricValue("sys.host.disk.io.read.requests", "gauge", tag, static_cast<double>(reads / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.write.requests", "gauge", tag, static_cast<double>(writes / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.await", "gauge", tag, static_cast<double>(await / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.rrqm.requests", "gauge", tag, static_cast<double>(read_merged / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.wrqm.requests", "gauge", tag, static_cast<double>(write_merged / e)));

    const double util = busy > t ? 100.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(t);
    const std::vector<std::string> label{dev};
    ProIoReadRequests.WithLabelValues(label).Set(static_cast<double>(reads));
    ProIoWriteRequests.WithLabelValues(label).Set(static_cast<double>(writes));
    ProIoUtil.WithLabelValues(label).Set(util);
    ProIoReadBytes.WithLabelValues(label).Set(read_bytes);
    ProIoWriteBytes.WithLabelValues(label).Set(write_bytes);
    out.push_back(NewMetricValue("sys.host.disk.io.util", "gauge", tag, util));
  }
  return out;
}

DiskIoHistory& AgentDiskIo() {
  static DiskIoHistory* h = new DiskIoHistory(AgentHost(), [] { return ReleaseVersion(); });
  return *h;
}

CollectorResult DfMetrics() { return DfMetricsOn(AgentHost(), *Config()); }

CollectorResult IOStatsMetrics() {
  auto cfg = Config();
  return AgentDiskIo().IOStatsMetrics(cfg->collector.diskstats_device_name);
}

void UpdateDiskStats() { (void)AgentDiskIo().UpdateDiskStats(); }

DiskStatsMap GetDiskStats() { return AgentDiskIo().GetDiskStats(); }
