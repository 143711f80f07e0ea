/*
 * Produces two groups of disk samples. DfCollector reports capacity and inodes per mounted file
 * system: it lists mounts through the configured filters and asks statfs through a worker with a
 * time limit. It skips mount points that hung for a while, and it deletes the gauge series of file
 * systems that are gone. DiskIoHistory keeps the latest disk-stat readings per device as pairs
 * behind a shared mutex and turns their differences into per-second rates and utilisation.
 * Process-wide instances built on the agent's host paths serve UpdateDiskStats, DfMetrics and
 * IOStatsMetrics.
 */
#include "funcs/disk.h"

#include <chrono>
#include <mutex>

#include "common/format.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/kernel.h"

namespace {
// Difference of two readings of a 32-bit kernel counter, modulo 2^32 (it may have wrapped).
uint64_t Diff32(uint64_t now, uint64_t prev) { return static_cast<uint32_t>(now - prev); }
}  // namespace

// These plain 64-bit differences wrap to huge values if a counter went back, so IOStatsMetrics
// checks IOCounterWentBack before using them.
uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
// Busy time is taken modulo 2^32: prev 4294967000 and now 200 give 496 ms.
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return Diff32(n.MsecTotal, p.MsecTotal); }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) { return n.WriteRequests - p.WriteRequests; }
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) { return n.WriteMerged - p.WriteMerged; }

// Mean milliseconds per completed request over the interval, using integer division: 30 ms reading
// plus 50 ms writing over 20 requests gives 4. With no requests the result is 0.
uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return (Diff32(n.MsecRead, p.MsecRead) + Diff32(n.MsecWrite, p.MsecWrite)) / requests;
}

// Only the request, merge and sector counters are checked; the millisecond counters are read
// modulo 2^32 instead.
bool IOCounterWentBack(const DiskStats& n, const DiskStats& p) {
  return n.ReadRequests < p.ReadRequests || n.ReadMerged < p.ReadMerged ||
         n.ReadSectors < p.ReadSectors || n.WriteRequests < p.WriteRequests ||
         n.WriteMerged < p.WriteMerged || n.WriteSectors < p.WriteSectors;
}

// Milliseconds between the two readings' monotonic timestamps, the base of every rate below.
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

DfCollector::DfCollector(HostPaths host, Options opts)
    : host_(std::move(host)), opts_(std::move(opts)), statfs_(opts_.statfs) {}

// A hung mount point is skipped until its deadline passes and is asked again after that.
bool DfCollector::Skipped(const std::string& mount_point,
                          std::chrono::steady_clock::time_point now) const {
  auto hung = hung_.find(mount_point);
  return hung != hung_.end() && now < hung->second;  // logged when it hung
}

// Every path is prefixed with the host root. Example: root "/host" and mount point "/data" give
// "/host/data"; an empty mount point gives the root followed by "/".
std::string DfCollector::PathOf(const std::string& mount_point) const {
  return host_.root + (mount_point.empty() ? std::string("/") : mount_point);
}

std::vector<Result<DeviceUsage>> DfCollector::Usages(const std::vector<MountEntry>& mounts,
                                                     const std::vector<std::string>& early_points,
                                                     std::vector<Result<struct statfs>> early) {
  const auto now = std::chrono::steady_clock::now();
  // Every slot starts as kUnavailable, so a mount skipped as hung keeps that error, and Collect
  // drops it without a log.
  std::vector<Result<DeviceUsage>> out(mounts.size(), Error(Errc::kUnavailable, ""));
  std::vector<Result<struct statfs>> answers(mounts.size(), Error(Errc::kUnavailable, ""));
  std::vector<size_t> asked;  // index in mounts of each mount asked this pass
  std::vector<size_t> late;   // the ones not asked early
  std::vector<std::string> late_paths;
  // Rebuilt from each mount point asked in this pass; it becomes the early batch of the next pass.
  last_points_.clear();
  size_t next = 0;  // in early_points
  for (size_t i = 0; i < mounts.size(); ++i) {
    const std::string& point = mounts[i].MountPoint;
    if (Skipped(point, now)) continue;
    asked.push_back(i);
    last_points_.push_back(point);
    // Usually the same list in the same order as the last pass: the point after the last one
    // found is tried first, the whole list only for a mount added or moved.
    size_t e = next < early_points.size() && early_points[next] == point ? next : early_points.size();
    // Example: early_points [/, /boot, /data] with mounts [/, /data]. "/" matches position 0 and
    // sets next to 1. "/data" does not match /boot, so this scan finds position 2. A mount point
    // with no early answer goes to the late list.
    for (size_t k = 0; e == early_points.size() && k < early_points.size(); ++k) {
      if (early_points[k] == point) e = k;
    }
    if (e < early_points.size()) {
      next = e + 1;
      // Copied, not moved: a mount point listed twice finds the same early answer both times.
      answers[i] = early[e];
    } else {
      late.push_back(i);
      late_paths.push_back(PathOf(point));
    }
  }
  if (!late.empty()) {
    // The late mounts are asked together, each answer limited to statfs_limit.
    auto late_answers = statfs_.StatEach(late_paths, opts_.statfs_limit);
    for (size_t k = 0; k < late.size(); ++k) answers[late[k]] = std::move(late_answers[k]);
  }
  for (size_t i : asked) {
    const MountEntry& m = mounts[i];
    auto& st = answers[i];
    auto hung = hung_.find(m.MountPoint);
    if (!st) {
      // A timeout or kUnavailable puts the point on the hung list until now + hung_skip, and its
      // out slot stays kUnavailable. The log line is written only when the point was not already
      // on the list, so a point that keeps hanging is logged once.
      if (st.error().code == Errc::kTimeout || st.error().code == Errc::kUnavailable) {
        // Hung (or its earlier call still has not returned): skip it for a while, log once.
        if (hung == hung_.end()) {
          // Mount points are named by whoever mounts (FUSE mounts by any user): escaped.
          ERRORF("[funcs][DfMetrics] statfs of %s did not answer within %v, mount skipped for %v",
                 QuoteForLog(m.MountPoint, 256), Sprintf("%dms", opts_.statfs_limit.count()),
                 Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(opts_.hung_skip).count()));
        }
        hung_[m.MountPoint] = now + opts_.hung_skip;
        continue;  // already logged: kUnavailable
      }
      // Any other statfs error goes back to Collect, which logs it on every pass.
      out[i] = st.error();
      continue;
    }
    // The point answered, so its result is used and it leaves the hung list.
    if (hung != hung_.end()) {
      INFOF("[funcs][DfMetrics] statfs of %s answers again", QuoteForLog(m.MountPoint, 256));
      hung_.erase(hung);
    }
    out[i] = DeviceUsageFromStatfs(m.Device, m.MountPoint, m.ReadOnly, *st);
  }
  return out;
}

CollectorResult DfCollector::Collect(const GlobalConfig& cfg, const UsageFunc& usage) {
  // mu_ makes whole passes exclusive, because each pass reads and rewrites last_points_, hung_ and
  // series_.
  std::lock_guard pass(mu_);
  // The mount points of the last pass are handed to the statfs worker before the mounts file
  // is read again (mounts rarely change): the worker wakes up and answers meanwhile.
  std::vector<std::string> early_points;
  std::shared_ptr<StatfsBatch> early;
  // With a caller-supplied usage function the statfs worker is not used: there is no early batch
  // and no hung list, and every mount goes to usage.
  if (!usage) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    for (const auto& p : last_points_) {
      if (Skipped(p, now)) continue;
      early_points.push_back(p);
      paths.push_back(PathOf(p));
    }
    // On the first pass last_points_ is empty, so every mount goes to the late list.
    if (!paths.empty()) early = statfs_.Begin(paths, opts_.statfs_limit);
  }
  auto mounts = mount_list_.List(host_, MountFiltersFromConfig(cfg));
  std::vector<Result<struct statfs>> early_answers;
  // Finish is called before the mount-list error check. When listing fails, series_ and hung_ are
  // left as they were.
  if (early) early_answers = statfs_.Finish(early);
  if (!mounts) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  std::vector<Result<DeviceUsage>> usages;
  if (usage) {
    for (const auto& m : *mounts) usages.push_back(usage(m.Device, m.MountPoint, m.ReadOnly));
  } else {
    usages = Usages(*mounts, early_points, std::move(early_answers));
  }
  std::vector<MetricValue> out;
  out.reserve(mounts->size() * 9);  // nine samples per mount: no regrowth moving the samples
  // listed holds every mount of this pass, failed ones included, so a mount whose statfs fails for
  // one pass keeps its gauge series.
  std::set<std::vector<std::string>> listed;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const MountEntry& m = (*mounts)[i];
    const Result<DeviceUsage>& du = usages[i];
    listed.insert({m.Device, m.MountPoint});
    if (!du) {
      // Dropped silently only in statfs mode; with a usage function, kUnavailable is logged like
      // any other error.
      if (du.error().code == Errc::kUnavailable && !usage) continue;  // a hung mount, logged once
      ERROR("[funcs][DfMetrics] collect disk capacity failed:", QuoteForLog(du.error().text, 512),
            QuoteForLog(m.Device, 256), QuoteForLog(m.MountPoint, 256));
      continue;
    }
    // A file system with no blocks gives no samples and no gauge series.
    if (du->BlocksAll == 0) continue;
    const std::string tag = Sprintf("device=%s,mount=%s", m.Device, m.MountPoint);
    out.push_back(NewMetricValue("sys.host.disk.df.used", "gauge", tag, static_cast<double>(du->BlocksUsed)));
    out.push_back(NewMetricValue("sys.host.disk.df.free", "gauge", tag, static_cast<double>(du->BlocksFree)));
    out.push_back(NewMetricValue("sys.host.disk.df.used.percent", "gauge", tag, du->BlocksUsedPercent));
    out.push_back(NewMetricValue("sys.host.disk.df.free.percent", "gauge", tag, du->BlocksFreePercent));
    out.push_back(NewMetricValue("sys.host.disk.fs.ro", "gauge", tag, du->ReadOnly));
    // Without an inode total the five block samples are kept, but no gauge is set for the mount
    // and it is not added to series_.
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
    series_.insert(labels);
  }
  // File systems no longer mounted: their capacity series go.
  for (auto it = series_.begin(); it != series_.end();) {
    if (listed.count(*it)) {
      ++it;
      continue;
    }
    // Series recorded in an earlier pass whose device and mount point are not listed now are
    // deleted from all eight gauges.
    for (prom::GaugeVec* g : {&ProDfFree, &ProDfUsed, &ProDfFreePercent, &ProDfUsedPercent,
                              &ProInodesFree, &ProInodesUsed, &ProInodesFreePercent,
                              &ProInodesUsedPercent}) {
      g->DeleteLabelValues(*it);
    }
    it = series_.erase(it);
  }
  // Hung entries for mount points no longer listed are dropped, so a later mount at that point is
  // asked afresh.
  for (auto it = hung_.begin(); it != hung_.end();) {
    bool still = false;
    for (const auto& m : *mounts) still = still || m.MountPoint == it->first;
    it = still ? std::next(it) : hung_.erase(it);
  }
  return out;
}

CollectorResult DfMetricsOn(const HostPaths& host, const GlobalConfig& cfg,
                            const UsageFunc& usage) {
  // A fresh collector on each call, so no early batch and no hung list carry over between calls.
  DfCollector c(host);
  return c.Collect(cfg, usage);
}

DiskIoHistory::DiskIoHistory(HostPaths host, std::function<std::string()> release)
    : host_(std::move(host)), release_(std::move(release)) {}

Status DiskIoHistory::UpdateDiskStats() {
  // The kernel release is looked up on every update and passed to ListDiskStats; without a release
  // function an empty string is passed. On failure the history is left unchanged.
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
  // Pairs are keyed by device name. A reading counts as taken in the same second as the stored
  // newest one when both wall-clock timestamps fall in the same Unix second. Devices returned as
  // gone lose their IO gauge series.
  auto gone = RebuildPairs(
      diskStatsMap, readings, [](const DiskStats& d) { return d.Device; },
      [](const DiskStats& newest, const DiskStats& r) {
        return UnixSeconds(newest.TS) == UnixSeconds(r.TS);
      });
  DeleteSeries(gone, {&ProIoReadRequests, &ProIoWriteRequests, &ProIoUtil, &ProIoReadBytes,
                     &ProIoWriteBytes});
}

uint64_t DiskIoHistory::IODelta(const std::string& device, IODiffFunc f) const {
  std::shared_lock lock(dsLock);
  return PairDelta(diskStatsMap, device, f);
}

DiskStatsMap DiskIoHistory::GetDiskStats() const {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

std::vector<MetricValue> DiskIoHistory::IOStatsMetrics(const FilterList& devices) const {
  std::vector<MetricValue> out;
  // The shared lock spans the whole pass, so an update waits until it ends.
  std::shared_lock lock(dsLock);
  out.reserve(diskStatsMap.size() * 8);  // eight samples per device
  for (const auto& [dev, pair] : diskStatsMap) {
    if (!CheckRegexpList(dev, devices.whitelist, true)) continue;
    if (!CheckRegexpList(dev, devices.blacklist, false)) continue;
    // The backwards check runs only when both readings exist.
    if (pair[0] && pair[1] && IOCounterWentBack(*pair[0], *pair[1])) {
      WARNF("[funcs][IOStatsMetrics] counters of %s went backwards, skipped this pass", dev);
      continue;
    }
    const uint64_t read_sectors = PairDelta(pair, IOReadSectors);
    const uint64_t write_sectors = PairDelta(pair, IOWriteSectors);
    const uint64_t busy = PairDelta(pair, IOMsecTotal);
    const uint64_t reads = PairDelta(pair, IOReadRequests);
    const uint64_t writes = PairDelta(pair, IOWriteRequests);
    const uint64_t await = PairDelta(pair, IOAwait);
    const uint64_t read_merged = PairDelta(pair, IOReadMerged);
    const uint64_t write_merged = PairDelta(pair, IOWriteMerged);
    const uint64_t t = PairDelta(pair, TS);
    const uint64_t e = t / 1000;  // whole seconds
    // A device with less than one whole second between its readings gives no samples this pass.
    if (e == 0) continue;

    const std::string tag = "device=" + dev;
    // The division happens before the multiplication, truncating each rate: 1000 sectors over 3 s
    // give 333 × kDiskSectorBytes.
    const double read_bytes = static_cast<double>(read_sectors / e * kDiskSectorBytes);
    const double write_bytes = static_cast<double>(write_sectors / e * kDiskSectorBytes);
    out.push_back(NewMetricValue("sys.host.disk.io.read.bytes", "gauge", tag, read_bytes));
    out.push_back(NewMetricValue("sys.host.disk.io.write.bytes", "gauge", tag, write_bytes));
    out.push_back(NewMetricValue("sys.host.disk.io.read.requests", "gauge", tag, static_cast<double>(reads / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.write.requests", "gauge", tag, static_cast<double>(writes / e)));
    // await is already a mean per request, and here it is also divided by e.
    out.push_back(NewMetricValue("sys.host.disk.io.await", "gauge", tag, static_cast<double>(await / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.rrqm.requests", "gauge", tag, static_cast<double>(read_merged / e)));
    out.push_back(NewMetricValue("sys.host.disk.io.wrqm.requests", "gauge", tag, static_cast<double>(write_merged / e)));

    // Utilisation uses milliseconds rather than whole seconds: 450 ms busy over 1500 ms gives 30.
    // Busy time longer than the interval is capped at 100.
    const double util = busy > t ? 100.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(t);
    const std::vector<std::string> label{dev};
    // The request gauges hold the interval's totals, while the samples above are per second.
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
  // Built once and never deleted. The release function runs on every update, and a failed lookup
  // gives an empty string.
  static DiskIoHistory* h = new DiskIoHistory(AgentHost(), [] {
    auto r = KernelRelease();
    return r ? *r : std::string();
  });
  return *h;
}

DfCollector& AgentDf() {
  static DfCollector* c = new DfCollector(AgentHost());
  return *c;
}

CollectorResult DfMetrics() { return AgentDf().Collect(*Config()); }

CollectorResult IOStatsMetrics() {
  auto cfg = Config();
  return AgentDiskIo().IOStatsMetrics(cfg->collector.diskstats_device_name);
}

// The Status is dropped because UpdateDiskStats has already logged any failure.
void UpdateDiskStats() { (void)AgentDiskIo().UpdateDiskStats(); }

DiskStatsMap GetDiskStats() { return AgentDiskIo().GetDiskStats(); }
