// The disk and network collectors on the real host (read only): capacity against statvfs of
// the same mount points, and I/O and interface rates against the counters of /proc/diskstats
// and /proc/net/dev read by the test right before and right after each refresh. Counters only
// grow, so the collector's difference lies between the inner and the outer difference.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/file/file.h"
#include "funcs/disk.h"
#include "funcs/net.h"

namespace {

// The empty root makes every collector and helper here read the live host's own files.
const HostPaths kHost = HostPaths::FromRoot("");

// The kernel release from uname, or an empty string if uname fails. The same value goes to
// ListDiskStats and to DiskIoHistory.
std::string Release() {
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

// The key joins metric and tags with "|", so each device or mount keeps its own entry; a repeated
// key keeps only the last value.
std::map<std::string, double> ByKey(const std::vector<MetricValue>& ms) {
  std::map<std::string, double> out;
  for (const auto& m : ms) out[m.Metric + "|" + m.Tags] = m.Value;
  return out;
}

// Snapshots the counters by device name. A failed read records a test failure and yields an empty
// map.
std::map<std::string, DiskStats> DiskCounters() {
  std::map<std::string, DiskStats> out;
  auto r = ListDiskStats(kHost, Release());
  EXPECT_TRUE(r.ok());
  if (r) {
    for (auto& d : *r) out[d.Device] = d;
  }
  return out;
}

std::map<std::string, NetIf> NetCounters() {
  std::map<std::string, NetIf> out;
  auto r = ReadNetIfs(kHost, {});
  EXPECT_TRUE(r.ok());
  if (r) {
    for (auto& n : *r) out[n.Iface] = n;
  }
  return out;
}

// Some traffic on the loopback interface and some disk reads and writes.
void MakeActivity() {
  for (int i = 0; i < 20; ++i) (void)ToString("/proc/self/status");
  (void)ToString("/etc/services");
  ::sync();
}

}  // namespace

// The filters limit the check to device-backed ext4, xfs, btrfs and tmpfs mounts. ListMountPoint
// with the same filters gives the mounts to compare against.
TEST(DiskNetOnHost, CapacityAgreesWithStatvfs) {
  GlobalConfig cfg;
  cfg.collector.filesys_mount_device.whitelist = {"^/dev/"};
  cfg.collector.filesys_file_system.whitelist = {"ext4", "xfs", "btrfs", "tmpfs"};
  cfg.collector.filesys_mount_point.blacklist = {"^/proc", "^/sys"};
  auto got = DfMetricsOn(kHost, cfg);
  ASSERT_TRUE(got.has_value());
  auto mounts = ListMountPoint(kHost, MountFiltersFromConfig(cfg));
  ASSERT_TRUE(mounts.ok());
  ASSERT_FALSE(mounts->empty());
  auto by = ByKey(*got);
  int checked = 0;
  for (const auto& m : *mounts) {
    SCOPED_TRACE(m.MountPoint);
    struct statvfs sv;
    ASSERT_EQ(::statvfs(m.MountPoint.c_str(), &sv), 0);
    // A file system with zero blocks has no size to compare, and its slack would be 0.
    if (sv.f_blocks == 0) continue;
    const std::string tag = "|device=" + m.Device + ",mount=" + m.MountPoint;
    const double frsize = static_cast<double>(sv.f_frsize);
    const double total = static_cast<double>(sv.f_blocks) * frsize;
    // The file system is live (other programs write to it): allow 1 % of its size.
    const double slack = total * 0.01;
    EXPECT_NEAR(by["sys.host.disk.df.used" + tag],
                static_cast<double>(sv.f_blocks - sv.f_bfree) * frsize, slack);
    EXPECT_NEAR(by["sys.host.disk.df.free" + tag], static_cast<double>(sv.f_bavail) * frsize, slack);
    const double used = static_cast<double>(sv.f_blocks - sv.f_bfree);
    // The percentage is used/(used+available), not used/total, so reserved blocks count in neither
    // part. For example, 100 blocks with 10 free and 5 available gives 90/95 ≈ 94.7 %.
    EXPECT_NEAR(by["sys.host.disk.df.used.percent" + tag],
                100 * used / (used + static_cast<double>(sv.f_bavail)), 1.0);
    EXPECT_EQ(by["sys.host.disk.fs.ro" + tag], (sv.f_flag & ST_RDONLY) ? 1 : 0);
    if (sv.f_files != 0) {
      EXPECT_NEAR(by["sys.host.disk.inodes.used" + tag],
                  static_cast<double>(sv.f_files - sv.f_ffree),
                  static_cast<double>(sv.f_files) * 0.01);
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Each collector refresh is bracketed by snapshots: a1 and b1 around the first, a2 and b2 around
// the second.
TEST(DiskNetOnHost, IoAndNetRatesAgreeWithTheCounters) {
  DiskIoHistory disk(kHost, [] { return Release(); });
  NetIfHistory net(kHost);

  auto disk_a1 = DiskCounters();
  auto net_a1 = NetCounters();
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  ASSERT_TRUE(net.UpdateIfStats({}).ok());
  auto disk_b1 = DiskCounters();
  auto net_b1 = NetCounters();

  MakeActivity();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  auto disk_a2 = DiskCounters();
  auto net_a2 = NetCounters();
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  ASSERT_TRUE(net.UpdateIfStats({}).ok());
  auto disk_b2 = DiskCounters();
  auto net_b2 = NetCounters();

  const auto table = disk.GetDiskStats();
  int disks = 0;
  auto io = ByKey(disk.IOStatsMetrics(FilterList{{"."}, {}}));
  for (const auto& [dev, pair] : table) {
    SCOPED_TRACE(dev);
    ASSERT_TRUE(pair[0] && pair[1]);
    // Both bounds use the same integer division by e before multiplying by 512 bytes per sector.
    // For example, 5 sectors over 1 s gives 2560 bytes.
    const uint64_t e = TS(*pair[0], *pair[1]) / 1000;  // whole seconds, at least 1
    ASSERT_GE(e, 1u);
    ASSERT_TRUE(disk_b1.count(dev) && disk_a2.count(dev));
    // Inner: from after the first refresh to before the second; outer: before to after.
    const uint64_t inner = disk_a2[dev].ReadSectors - disk_b1[dev].ReadSectors;
    const uint64_t outer = disk_b2[dev].ReadSectors - disk_a1[dev].ReadSectors;
    const double read_bytes = io["sys.host.disk.io.read.bytes|device=" + dev];
    EXPECT_GE(read_bytes, static_cast<double>(inner / e * 512));
    EXPECT_LE(read_bytes, static_cast<double>(outer / e * 512));
    const uint64_t w_inner = disk_a2[dev].WriteRequests - disk_b1[dev].WriteRequests;
    const uint64_t w_outer = disk_b2[dev].WriteRequests - disk_a1[dev].WriteRequests;
    const double writes = io["sys.host.disk.io.write.requests|device=" + dev];
    EXPECT_GE(writes, static_cast<double>(w_inner / e));
    EXPECT_LE(writes, static_cast<double>(w_outer / e));
    const double util = io["sys.host.disk.io.util|device=" + dev];
    EXPECT_GE(util, 0);
    EXPECT_LE(util, 100);
    ++disks;
  }

  int ifaces = 0;
  auto nm = ByKey(net.NetMetrics());
  for (const auto& [name, pair] : net.GetIfStats()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(pair[0] && pair[1]);
    const double d = static_cast<double>(NetTS(*pair[0], *pair[1]));  // whole seconds
    ASSERT_GE(d, 1);
    const double kRound = 0.05;  // samples carry one decimal
    // Counters only grow, so the collector's difference lies between inner and outer. With d = 1,
    // inner 1000 and outer 1200, the sample must fall within 999.95 to 1200.05.
    const int64_t inner = net_a2[name].InBytes - net_b1[name].InBytes;
    const int64_t outer = net_b2[name].InBytes - net_a1[name].InBytes;
    const double in_bytes = nm["sys.host.net.in.bytes|iface=" + name];
    EXPECT_GE(in_bytes, static_cast<double>(inner) / d - kRound);
    EXPECT_LE(in_bytes, static_cast<double>(outer) / d + kRound);
    const int64_t p_inner = net_a2[name].OutPackages - net_b1[name].OutPackages;
    const int64_t p_outer = net_b2[name].OutPackages - net_a1[name].OutPackages;
    const double out_packets = nm["sys.host.net.out.packets|iface=" + name];
    EXPECT_GE(out_packets, static_cast<double>(p_inner) / d - kRound);
    EXPECT_LE(out_packets, static_cast<double>(p_outer) / d + kRound);
    ++ifaces;
  }
  // A positive count ensures the loops actually ran, since an empty table would otherwise pass
  // every check.
  EXPECT_GT(disks, 0);
  EXPECT_GT(ifaces, 0);
}
