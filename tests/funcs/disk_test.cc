// Disk capacity and disk I/O: the mounts and diskstats parsers, the kernel-version rule, the
// refresh table and the two collectors, on fixture trees and synthetic readings.
#include "funcs/disk.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <sstream>

#include "funcs/gauges.h"
#include "log/log.h"
#include "support/temp_dir.h"
#include "toolkits/sys/kernel.h"
#include "toolkits/sys/mounts.h"

namespace {

// Checks the disk collectors against fixture host trees under kFixture and against hand-built
// readings. It covers kernel-release parsing and its diskstats field-count rule, the diskstats and
// mounts parsers, the per-device pair table of DiskIoHistory, and the capacity collector
// DfCollector fed by injected usage and statfs functions. Helpers stamp synthetic readings on both
// clocks, send the log to a temporary directory, and key samples by metric and tags. Several
// checks read process-wide gauges such as ProIoUtil and ProDfUsed, so some tests first set a gauge
// to a known value to prove a step left it alone or removed it.
const std::string kFixture = std::string(AGENT_TESTDATA_DIR) + "/host/disk_mounts";

// Reads a whole file into a string; used for proc files and for the captured log.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Samples by "metric|tags".
std::map<std::string, double> ByKey(const std::vector<MetricValue>& ms) {
  std::map<std::string, double> out;
  // A later sample with the same metric and tags overwrites an earlier one, so map sizes count
  // distinct series; for example, 16 is eight I/O metrics for each of two devices.
  for (const auto& m : ms) out[m.Metric + "|" + m.Tags] = m.Value;
  return out;
}

// Points the logger at a private temporary directory at DEBUG level, so construct it before the
// calls whose log lines a test wants to find. Text() then returns what was logged since
// construction.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(TryInitLogger(dir_.path(), "agent", ".log", 50, "DEBUG").ok()); }
  std::string Text() {
    // Flushes pending log lines before reading the file, so lines written just before the call are
    // present.
    FlushLogs(std::chrono::seconds(10));
    return Slurp(LoggerCurrentFile());
  }

 private:
  // The log directory lives exactly as long as the capture.
  TempDir dir_;
};

// A healthy file system's statfs answer: 1,000 blocks of 4 KiB, 300 free, 200 available; 50
// inodes, 20 free.
int HealthyStatfs(struct statfs* out) {
  *out = {};
  out->f_blocks = 1000;
  out->f_bfree = 300;
  out->f_bavail = 200;
  out->f_frsize = 4096;
  out->f_files = 50;
  out->f_ffree = 20;
  // Zero is the statfs success return the collector expects; with these numbers the used figure is
  // (1000 - 300) x 4096 bytes.
  return 0;
}

// Despite the name, three file-system types are whitelisted and every other list is empty; the
// no_whitelist_no_line case shows that without some whitelist no mount line passes at all.
MountFilters AllExt4() {
  MountFilters f;
  f.fs_white = {"ext4", "xfs", "tmpfs"};
  return f;
}

}  // namespace

// Each parse case gives a release, whether it parses, and the expected major and minor or the
// expected error prefix; only the first two numbers of a release are kept.
TEST(DiskKernelVersion, ParseAndCompare) {
  struct Parse {
    const char* release;
    bool ok;
    int major, minor;
    const char* err;
  } parses[] = {
      {"4.18.0-305.el8.x86_64", true, 4, 18, ""},
      {"5.10", true, 5, 10, ""},
      {"6.18.44-fc-v1782", true, 6, 18, ""},
      {"2.6.32-754.el6.x86_64", true, 2, 6, ""},
      {"noversion", false, 0, 0, "InValid kernel version: noversion"},
      {"", false, 0, 0, "InValid kernel version: "},
      {"x.1", false, 0, 0, "parse major version: x.1 failed, err: "},
      {"5.y-rc1", false, 0, 0, "parse minor version: 5.y-rc1 failed, err: "},
  };
  for (const auto& c : parses) {
    SCOPED_TRACE(c.release);
    auto v = GeneKernelVersion(c.release);
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->Major, c.major);
      EXPECT_EQ(v->Minor, c.minor);
    } else {
      // rfind(prefix, 0) == 0 is a starts-with test; the text after "err: " comes from the number
      // parser and is not pinned.
      EXPECT_EQ(v.error().text.rfind(c.err, 0), 0u) << v.error().text;
    }
  }

  // n is a diskstats field count, and want says whether the release carries it. The table shows 14
  // below 4.18, 18 from 4.18 through 5.4, and 20 from 5.5 on: 5.4.0 accepts 18 but not 20, and
  // 5.5.0 accepts 20 but not 18.
  struct Cmp {
    const char* release;
    size_t n;
    bool want;
  } cmps[] = {
      {"3.10.0", 14, true},  {"3.10.0", 18, false}, {"4.17.1", 14, true},  {"4.18.0", 14, false},
      {"4.18.0", 18, true},  {"5.4.0", 18, true},   {"5.4.0", 20, false},  {"5.5.0", 18, false},
      {"5.5.0", 20, true},   {"5.10.0", 18, false}, {"5.10.0", 20, true},  {"6.1.0", 20, true},
      {"6.1.0", 14, false},  {"junk", 20, false},   {"4.x", 18, false},
  };
  // A false compare is logged with only major.minor, so 5.10.0 against 18 appears as "version:
  // 5.10, size: 18".
  LogCapture log;
  for (const auto& c : cmps) {
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.n));
    EXPECT_EQ(CheckKernelRelease(c.release, c.n), c.want);
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][util][KernelVersion][Compare] compare kernel version got false, version: 5.10, size: 18\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][sys][CheckKernelRelease] InValid kernel version: junk, Parse failed when split\n"),
            std::string::npos);
}

// The release the disk collector (and the cgroup switch) use is the running kernel's.
TEST(DiskKernelVersion, ReleaseOfTheRunningKernel) {
  // The running kernel's release must equal /proc/sys/kernel/osrelease without its trailing
  // newline and must parse.
  auto r = KernelRelease();
  ASSERT_TRUE(r.ok());
  std::string want = Slurp("/proc/sys/kernel/osrelease");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(GeneKernelVersion(*r).ok());
}

// The fixture holds lines of several widths, and a release keeps only the lines whose field count
// it accepts. An empty release still succeeds, with no devices.
TEST(DiskStatsParse, FieldCountFollowsTheKernel) {
  const std::string text = Slurp(kFixture + "/proc/diskstats");
  struct Case {
    const char* release;
    std::vector<std::string> devices;  // zero-read devices never appear
  } cases[] = {
      {"3.10.0-1160.el7.x86_64", {"sdb"}},  // 14 fields
      {"4.18.0-305.el8.x86_64", {}},        // 18 fields: none in the fixture
      {"5.10.0-20-amd64", {"vda", "vda1"}},  // 20 fields
      {"", {}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // A reading that contains no acceptable line is still a success, just with an empty list.
    auto r = ParseDiskStats(text, c.release, {}, {});
    ASSERT_TRUE(r.ok()) << r.error().text;
    std::vector<std::string> got;
    for (const auto& d : *r) got.push_back(d.Device);
    EXPECT_EQ(got, c.devices);
  }
  // The 18-field layout of 4.18 to 5.4.
  auto r18 = ParseDiskStats("8 0 sda 10 1 80 5 20 2 160 6 0 11 12 0 0 0 0\n", "4.18.0", {}, {});
  ASSERT_TRUE(r18.ok());
  ASSERT_EQ(r18->size(), 1u);
  const DiskStats& d = (*r18)[0];
  EXPECT_EQ(d.Major, 0);
  EXPECT_EQ(d.Minor, 0);
  EXPECT_EQ(d.Device, "sda");
  // After the device name, fields map in order: reads, read merges, read sectors, read ms, then
  // the same four for writes, then I/Os in progress, busy ms and weighted ms; the last four of the
  // 18 are not checked here.
  EXPECT_EQ(d.ReadRequests, 10u);
  EXPECT_EQ(d.ReadMerged, 1u);
  EXPECT_EQ(d.ReadSectors, 80u);
  EXPECT_EQ(d.MsecRead, 5u);
  EXPECT_EQ(d.WriteRequests, 20u);
  EXPECT_EQ(d.WriteMerged, 2u);
  EXPECT_EQ(d.WriteSectors, 160u);
  EXPECT_EQ(d.MsecWrite, 6u);
  EXPECT_EQ(d.IosInProgress, 0u);
  EXPECT_EQ(d.MsecTotal, 11u);
  EXPECT_EQ(d.MsecWeightedTotal, 12u);

  // The vda line of the fixture, with field 2 (minor) 0.
  auto r20 = ParseDiskStats(text, "5.10.0", {}, {});
  ASSERT_TRUE(r20.ok());
  EXPECT_EQ((*r20)[1].Minor, 1);
  EXPECT_EQ((*r20)[0].MsecWeightedTotal, 12731u);

  // A number that does not parse fails the whole reading.
  auto bad = ParseDiskStats("8 0 sda 10 1 80 5 20 2 16x0 6 0 11 12 0 0 0 0\n", "4.18.0", {}, {});
  // One unparsable token fails the whole reading rather than dropping its line, and the error
  // names the token.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("16x0"), std::string::npos);

  std::string logged = log.Text();
  // Lines of the wrong width also log the mismatch for the release in use.
  EXPECT_NE(logged.find("compare kernel version got false, version: 4.18, size: 20"), std::string::npos);
  EXPECT_NE(logged.find("compare kernel version got false, version: 5.10, size: 14"), std::string::npos);

  // A missing diskstats file fails with the exact text "<root>/proc/diskstats not exists".
  auto missing = ListDiskStats(HostPaths::FromRoot("/nonexistent-root"), "5.10.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "/nonexistent-root/proc/diskstats not exists");
  auto listed = ListDiskStats(HostPaths::FromRoot(kFixture), "5.10.0");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

namespace {

using Clock = std::chrono::system_clock;
using Mono = std::chrono::steady_clock;

// One device's cumulative counters at one instant; busy becomes MsecTotal, and at_ms is
// milliseconds after a fixed base.
struct Reading {
  const char* device;
  uint64_t reads, read_sectors, msec_read, writes, write_sectors, msec_write, busy;
  int64_t at_ms;  // moment of the reading
};

// Merge counts are derived as requests / 10, so a read delta of 100 gives an rrqm delta of 10.
// Both clocks get the same at_ms offset from bases that are whole seconds, so at_ms / 1000 is the
// whole second of the reading; for example, 1999 falls in second 1 and 2000 in second 2.
std::vector<DiskStats> Readings(std::initializer_list<Reading> rs) {
  std::vector<DiskStats> out;
  for (const auto& r : rs) {
    DiskStats d;
    d.Device = r.device;
    d.ReadRequests = r.reads;
    d.ReadSectors = r.read_sectors;
    d.MsecRead = r.msec_read;
    d.WriteRequests = r.writes;
    d.WriteSectors = r.write_sectors;
    d.MsecWrite = r.msec_write;
    d.MsecTotal = r.busy;
    d.ReadMerged = r.reads / 10;
    d.WriteMerged = r.writes / 10;
    d.TS = Clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + r.at_ms));
    d.Mono = Mono::time_point(std::chrono::milliseconds(5'000'000 + r.at_ms));
    out.push_back(d);
  }
  return out;
}

// The whitelist pattern "." matches any non-empty name, and the blacklist is empty.
FilterList AllDevices() { return FilterList{{"."}, {}}; }

}  // namespace

TEST(DiskIo, RatesFromTheStoredPair) {
  // The lambda supplies the kernel release, 5.10.0 here.
  DiskIoHistory h(HostPaths::FromRoot(kFixture), [] { return std::string("5.10.0"); });
  h.Apply(Readings({{"sda", 100, 1000, 50, 10, 80, 20, 100, 0}, {"sdb", 5, 8, 1, 5, 8, 1, 5, 0}}));
  // First reading: no previous, nothing to report.
  EXPECT_TRUE(h.IOStatsMetrics(AllDevices()).empty());
  // 1 999 ms later: e = 1 whole second. sda read 1000 sectors, busy 1200 ms of 1999.
  h.Apply(Readings({{"sda", 200, 2000, 250, 30, 280, 100, 1300, 1999},
                    {"sdb", 5, 8, 1, 5, 8, 1, 2005, 1999}}));
  // Deltas are newest minus previous: 2000 - 1000 sectors, and 1999 ms between timestamps.
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 1000u);
  EXPECT_EQ(h.IODelta("sda", TS), 1999u);
  // (200 + 80) ms over 120 requests = 2 (integer division).
  EXPECT_EQ(h.IODelta("sda", IOAwait), 2u);
  // A device that is not in the table yields a zero delta rather than an error.
  EXPECT_EQ(h.IODelta("absent", IOReadSectors), 0u);

  // With e = 1 s for sda, read bytes are 1000 sectors x 512 = 512000, reads are 100, writes are
  // 20, and rrqm is 20 - 10 merges. sdb's busy delta of 2000 ms exceeds the 1999 ms interval, so
  // its utilisation is capped at 100.
  auto got = ByKey(h.IOStatsMetrics(AllDevices()));
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(got["sys.host.disk.io.read.bytes|device=sda"], 512000);
  EXPECT_EQ(got["sys.host.disk.io.write.bytes|device=sda"], 200 * 512);
  EXPECT_EQ(got["sys.host.disk.io.read.requests|device=sda"], 100);
  EXPECT_EQ(got["sys.host.disk.io.write.requests|device=sda"], 20);
  EXPECT_EQ(got["sys.host.disk.io.await|device=sda"], 2);
  EXPECT_EQ(got["sys.host.disk.io.rrqm.requests|device=sda"], 10);
  EXPECT_EQ(got["sys.host.disk.io.wrqm.requests|device=sda"], 2);
  EXPECT_EQ(got["sys.host.disk.io.util|device=sda"], 60);  // 100 x 1200 / 1999 = 60.03 -> 60.0
  EXPECT_EQ(got["sys.host.disk.io.util|device=sdb"], 100);  // busy 2000 ms > 1999 ms: capped
  EXPECT_DOUBLE_EQ(ProIoUtil.Find({"sdb"})->Get(), 100);
  EXPECT_DOUBLE_EQ(ProIoReadRequests.Find({"sda"})->Get(), 100);  // the count, not a rate
  EXPECT_DOUBLE_EQ(ProIoWriteRequests.Find({"sda"})->Get(), 20);
  EXPECT_DOUBLE_EQ(ProIoReadBytes.Find({"sda"})->Get(), 512000);
  EXPECT_DOUBLE_EQ(ProIoWriteBytes.Find({"sda"})->Get(), 102400);

  // The lists: empty whitelist gives nothing; the blacklist drops; patterns are searched.
  EXPECT_TRUE(h.IOStatsMetrics(FilterList{}).empty());
  // A device needs a search hit in the whitelist and none in the blacklist: "^sd" admits sda and
  // sdb, "b$" drops sdb, which leaves sda's eight samples.
  auto only_a = ByKey(h.IOStatsMetrics(FilterList{{"^sd"}, {"b$"}}));
  EXPECT_EQ(only_a.size(), 8u);
  EXPECT_TRUE(only_a.count("sys.host.disk.io.util|device=sda"));

  // Less than a whole second between readings: nothing for the device.
  h.Apply(Readings({{"sda", 300, 3000, 250, 30, 280, 100, 1300, 2998},
                    {"sdb", 5, 8, 1, 5, 8, 1, 2005, 2998}}));
  // 2998 is in a new whole second, so the pair advanced to (1999, 2998); 999 ms rounds down to
  // zero whole seconds, and no device reports.
  EXPECT_EQ(h.IODelta("sda", TS), 999u);
  EXPECT_TRUE(h.IOStatsMetrics(AllDevices()).empty());
}

TEST(DiskIo, RefreshRebuildRule) {
  DiskIoHistory h(HostPaths::FromRoot(kFixture), [] { return std::string("5.10.0"); });
  // Two readings in seconds 0 and 2 give sda a full pair to compare against.
  h.Apply(Readings({{"sda", 100, 1000, 0, 0, 0, 0, 0, 0}, {"sdb", 1, 1, 0, 0, 0, 0, 0, 0}}));
  h.Apply(Readings({{"sda", 200, 3000, 0, 0, 0, 0, 0, 2000}, {"sdb", 2, 2, 0, 0, 0, 0, 0, 2000}}));
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 2000u);

  // Same whole second as the newest reading: the pair does not change.
  h.Apply(Readings({{"sda", 900, 9000, 0, 0, 0, 0, 0, 2500}, {"sdb", 9, 9, 0, 0, 0, 0, 0, 2500}}));
  // 2500 ms shares second 2 with the newest reading, so that reading is dropped whole, even with
  // counters of 9000 sectors.
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 2000u);

  // One device vanished and another appeared (same count): the table follows the reading.
  // sda keeps its pair, sdb is gone with its gauges, sdc has no previous reading yet.
  ProIoUtil.WithLabelValues({"sdb"}).Set(42);
  ProIoReadBytes.WithLabelValues({"sdb"}).Set(42);
  h.Apply(Readings({{"sda", 300, 4000, 0, 0, 0, 0, 0, 4000}, {"sdc", 1, 1, 0, 0, 0, 0, 0, 4000}}));
  // sda's previous is now the 3000-sector reading from 2000 ms, so 4000 - 3000 = 1000.
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 1000u);
  EXPECT_EQ(h.IODelta("sdb", IOReadSectors), 0u);
  auto table = h.GetDiskStats();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.count("sdb"), 0u);
  ASSERT_EQ(table.count("sdc"), 1u);
  // The table maps each device to [newest, previous]; a device seen once has no previous slot.
  EXPECT_FALSE(table["sdc"][1].has_value());
  EXPECT_EQ(ProIoUtil.Find({"sdb"}), nullptr);
  EXPECT_EQ(ProIoReadBytes.Find({"sdb"}), nullptr);

  // The next reading: sda's newest becomes its previous; sdc read in the same second
  // (4.0 s / 4.2 s) keeps its pair.
  h.Apply(Readings({{"sda", 400, 5000, 0, 0, 0, 0, 0, 6000}, {"sdc", 1, 1, 0, 0, 0, 0, 0, 4200}}));
  table = h.GetDiskStats();
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 1000u);
  EXPECT_EQ(h.IODelta("sda", TS), 2000u);
  EXPECT_EQ(table["sda"][0]->ReadSectors, 5000u);
  EXPECT_FALSE(table["sdc"][1].has_value());
}

TEST(DiskIo, UpdateFromFixtureAndFailure) {
  TempDir root;
  std::filesystem::create_directories(root / "proc");
  // A 20-field line, accepted by release 6.1.0.
  const std::string line =
      "254 0 vda 100 0 1000 0 10 0 80 0 0 0 0 0 0 0 0 0 0\n";
  std::ofstream(root / "proc/diskstats") << line;
  DiskIoHistory h(HostPaths::FromRoot(root.path()), [] { return std::string("6.1.0"); });
  ASSERT_TRUE(h.UpdateDiskStats().ok());
  EXPECT_EQ(h.GetDiskStats().size(), 1u);

  LogCapture log;
  // The stream truncates the file, so the only line now has an unparsable sector count.
  std::ofstream(root / "proc/diskstats") << "254 0 vda 100 0 1x00 0 10 0 80 0 0 0 0 0 0 0 0 0 0\n";
  EXPECT_FALSE(h.UpdateDiskStats().ok());
  std::filesystem::remove(root / "proc/diskstats");
  EXPECT_FALSE(h.UpdateDiskStats().ok());
  // Neither a parse failure nor a missing file clears the entries already in the table.
  EXPECT_EQ(h.GetDiskStats().size(), 1u);  // the table keeps its pairs
  std::string text = log.Text();
  // The failure is logged along with the error text from ListDiskStats.
  EXPECT_NE(text.find("[ERROR][func][UpdateDiskStats] collect disk stats failed: " + root.path() +
                      "/proc/diskstats not exists\n"),
            std::string::npos)
      << text;
}

// Each MountEntry is device, mount point and read-only flag as a string. By these cases, a device
// other than tmpfs yields one entry. A shorter mount point replaces an earlier one but the flag
// stays from the device's first line, and on equal length the first line wins. "ro" followed by
// further options gives "1" while bare "ro" gives "0". Lines with fewer than four fields are
// skipped.
TEST(DiskMounts, ListingRules) {
  struct Case {
    const char* name;
    std::string mounts;
    MountFilters filters;
    // MountFilters is positional. The cases show device, mount point and file-system type, each as
    // a whitelist then a blacklist; a line passes when any whitelist matches and no blacklist
    // does.
    std::vector<MountEntry> want;
  } cases[] = {
      {"dev_once_shorter_later",
       "/dev/sda1 /data/mnt ext4 rw 0 0\n/dev/sda1 /data ext4 ro,x 0 0\n", AllExt4(),
       {{"/dev/sda1", "/data", "0"}}},
      {"dev_once_shorter_first",
       "/dev/sda1 /data ext4 ro,x 0 0\n/dev/sda1 /data/mnt ext4 rw 0 0\n", AllExt4(),
       {{"/dev/sda1", "/data", "1"}}},
      {"dev_equal_length_keeps_first",
       "/dev/sda1 /aaa ext4 rw 0 0\n/dev/sda1 /bbb ext4 rw 0 0\n", AllExt4(),
       {{"/dev/sda1", "/aaa", "0"}}},
      {"tmpfs_per_line", "tmpfs /run tmpfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n", AllExt4(),
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/run", "0"}}},
      {"read_only_flag",
       "/dev/a /a ext4 ro,relatime 0 0\n/dev/b /b ext4 rw,relatime 0 0\n/dev/c /c ext4 ro 0 0\n",
       AllExt4(),
       {{"/dev/a", "/a", "1"}, {"/dev/b", "/b", "0"}, {"/dev/c", "/c", "0"}}},
      {"no_whitelist_no_line", "/dev/a /a ext4 rw 0 0\n", MountFilters{}, {}},
      {"any_whitelist_field",
       "/dev/a /a ext4 rw 0 0\nfoo /b nfs rw 0 0\nbar /c/data nfs rw 0 0\n",
       MountFilters{{"^/dev/"}, {}, {"data"}, {}, {}, {}},
       {{"/dev/a", "/a", "0"}, {"bar", "/c/data", "0"}}},
      {"blacklists",
       "/dev/a /a ext4 rw 0 0\n/dev/loop0 /snap ext4 rw 0 0\n/dev/b /var/lib/docker ext4 rw 0 0\n"
       "/dev/c /c squashfs rw 0 0\n",
       MountFilters{{"^/dev"}, {"loop"}, {}, {"docker"}, {}, {"squash"}},
       {{"/dev/a", "/a", "0"}}},
      {"short_lines_skipped", "a b c\n\n/dev/a /a ext4 rw\n", AllExt4(), {{"/dev/a", "/a", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMounts(c.mounts, c.filters), c.want);
  }

  // The fixture's mounts file goes through the same rules, including both tmpfs lines on /run.
  auto listed = ListMountPoint(HostPaths::FromRoot(kFixture), AllExt4());
  ASSERT_TRUE(listed.ok());
  std::vector<MountEntry> want = {{"/dev/sda1", "/data", "1"},
                                  {"/dev/sdb1", "/boot", "0"},  // options exactly "ro"
                                  {"tmpfs", "/run", "0"},
                                  {"tmpfs", "/run", "0"},
                                  {"/dev/sdc1", "/missing", "0"}};
  EXPECT_EQ(*listed, want);
}

// The list kept between passes follows every change of the file (a remount read-only, a new
// mount, an unmount) and of the filters.
TEST(DiskMounts, ListKeptBetweenPassesFollowsTheFileAndTheFilters) {
  TempDir root;
  std::filesystem::create_directories(root / "proc");
  const HostPaths host = HostPaths::FromRoot(root.path());
  MountFilters only_xfs;
  only_xfs.fs_white = {"xfs"};
  struct Step {
    const char* name;
    const char* mounts;
    MountFilters filters;
    std::vector<MountEntry> want;
  } steps[] = {
      {"first", "/dev/a /a ext4 rw 0 0\n", AllExt4(), {{"/dev/a", "/a", "0"}}},
      {"same", "/dev/a /a ext4 rw 0 0\n", AllExt4(), {{"/dev/a", "/a", "0"}}},
      {"remounted_ro", "/dev/a /a ext4 ro,x 0 0\n", AllExt4(), {{"/dev/a", "/a", "1"}}},
      {"mounted", "/dev/a /a ext4 ro,x 0 0\n/dev/b /b xfs rw 0 0\n", AllExt4(),
       {{"/dev/a", "/a", "1"}, {"/dev/b", "/b", "0"}}},
      {"filters", "/dev/a /a ext4 ro,x 0 0\n/dev/b /b xfs rw 0 0\n", only_xfs,
       {{"/dev/b", "/b", "0"}}},
      {"unmounted", "", only_xfs, {}},
  };
  // One MountList lives across all steps, and each call must reflect the current file and filters
  // rather than an earlier result.
  MountList list;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::ofstream(root / "proc/mounts") << s.mounts;
    auto got = list.List(host, s.filters);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, s.want);
  }
  std::filesystem::remove(root / "proc/mounts");
  // Once the file is gone, List fails instead of returning the list it kept.
  EXPECT_FALSE(list.List(host, only_xfs).ok());
}

// The result tells whether text passes the list. For a whitelist that means any pattern is found
// in it; for a blacklist it means none is. An empty list therefore rejects as a whitelist and
// admits as a blacklist, and a pattern that fails to compile never matches.
TEST(DiskMounts, RegexpLists) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    bool whitelist;
    bool want;
  } cases[] = {
      {"/dev/sda1", {}, true, false},
      {"/dev/sda1", {}, false, true},
      {"/dev/sda1", {"sda"}, true, true},          // found anywhere
      {"/dev/sda1", {"sda"}, false, false},
      {"/dev/sda1", {"^sda"}, true, false},        // anchors work
      {"/dev/sda1", {"^/dev/sd[a-z]\\d$"}, true, true},
      {"/dev/nvme0n1", {"sd", "nvme|vd"}, true, true},
      {"/dev/sda1", {"(unclosed"}, true, false},   // an invalid pattern matches nothing
      {"/dev/sda1", {"(unclosed"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.whitelist), c.want);
  }
}

TEST(DiskCapacity, Figures) {
  // BlocksAll is 1000 x 4096 = 4096000, BlocksUsed is (1000 - 300) x 4096 = 2867200, and
  // BlocksFree uses available blocks, 200 x 4096 = 819200. The used percentage is used / (used +
  // available) = 700 / 900 = 77.78, and inodes give 50 - 20 = 30 used, or 60 %.
  DeviceUsage u = ComputeDeviceUsage("/dev/sda1", "/data", "1", 1000, 300, 200, 4096, 50, 20);
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 2867200u);
  EXPECT_EQ(u.BlocksFree, 819200u);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 700.0 / 900.0 * 100);
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 700.0 / 900.0 * 100);
  EXPECT_EQ(u.InodesUsed, 30u);
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 60);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 40);
  EXPECT_EQ(u.ReadOnly, 1);

  // Zero total blocks and zero total inodes report 100 % used.
  DeviceUsage empty = ComputeDeviceUsage("none", "/x", "0", 0, 0, 0, 4096, 0, 0);
  EXPECT_EQ(empty.BlocksUsedPercent, 100);
  EXPECT_EQ(empty.InodesUsedPercent, 100);
  // Nothing used and nothing available to users (all free blocks reserved): 0 % used.
  DeviceUsage reserved = ComputeDeviceUsage("d", "/x", "0", 10, 10, 0, 4096, 1, 1);
  EXPECT_EQ(reserved.BlocksUsedPercent, 0);
  EXPECT_EQ(reserved.BlocksFreePercent, 100);
}

TEST(DiskCapacity, DfMetricsSamplesAndGauges) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector.filesys_file_system.whitelist = {"ext4", "xfs", "tmpfs"};
  const HostPaths host = HostPaths::FromRoot(kFixture);
  // Fake capacities: /boot reports no inodes, tmpfs no blocks, /missing fails.
  UsageFunc usage = [](const std::string& dev, const std::string& mp,
                       const std::string& ro) -> Result<DeviceUsage> {
    // An Error result stands for a statfs failure of that one mount point; the other mounts are
    // still reported.
    if (mp == "/missing") return Error(Errc::kIo, "statfs /missing: No such file or directory");
    if (mp == "/boot") return ComputeDeviceUsage(dev, mp, ro, 1000, 300, 200, 4096, 0, 0);
    if (mp == "/run") return ComputeDeviceUsage(dev, mp, ro, 0, 0, 0, 4096, 10, 5);
    return ComputeDeviceUsage(dev, mp, ro, 1000, 300, 200, 4096, 50, 20);
  };
  LogCapture log;
  auto got = DfMetricsOn(host, *cfg, usage);
  ASSERT_TRUE(got.has_value());
  // /data yields all nine metrics. /boot, with zero inodes, yields five with the inode metrics
  // left out. /run, with zero blocks, yields nothing, and /missing fails.
  ASSERT_EQ(got->size(), 9u + 5u);
  const std::string data = "device=/dev/sda1,mount=/data";
  const char* order[] = {"sys.host.disk.df.used", "sys.host.disk.df.free",
                         "sys.host.disk.df.used.percent", "sys.host.disk.df.free.percent",
                         "sys.host.disk.fs.ro", "sys.host.disk.inodes.used",
                         "sys.host.disk.inodes.free", "sys.host.disk.inodes.used.percent",
                         "sys.host.disk.inodes.free.percent"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*got)[i].Metric, order[i]);
    EXPECT_EQ((*got)[i].Tags, data);
    EXPECT_EQ((*got)[i].MetricType, "gauge");
  }
  EXPECT_EQ((*got)[0].Value, 2867200);
  EXPECT_EQ((*got)[1].Value, 819200);
  // 77.78 is rounded to one decimal for the sample.
  EXPECT_EQ((*got)[2].Value, 77.8);  // rounded to one decimal
  EXPECT_EQ((*got)[3].Value, 22.2);
  EXPECT_EQ((*got)[4].Value, 1);
  for (size_t i = 9; i < 14; ++i) EXPECT_EQ((*got)[i].Tags, "device=/dev/sdb1,mount=/boot");
  EXPECT_EQ((*got)[13].Metric, "sys.host.disk.fs.ro");

  EXPECT_DOUBLE_EQ(ProDfUsed.Find({"/dev/sda1", "/data"})->Get(), 2867200);
  EXPECT_DOUBLE_EQ(ProInodesUsedPercent.Find({"/dev/sda1", "/data"})->Get(), 60);
  // The /boot samples are emitted but its gauges are never set.
  EXPECT_EQ(ProDfUsed.Find({"/dev/sdb1", "/boot"}), nullptr);  // no inodes: no gauge update
  EXPECT_EQ(ProDfFree.Find({"/dev/sdb1", "/boot"}), nullptr);

  std::string text = log.Text();
  // The log line is the usage error followed by the device and the mount point.
  EXPECT_NE(text.find("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs /missing: "
                      "No such file or directory /dev/sdc1 /missing\n"),
            std::string::npos)
      << text;

  // The real statfs through the fixture root: /data and /boot exist in the fixture tree.
  auto real = DfMetricsOn(host, *cfg);
  ASSERT_TRUE(real.has_value());
  auto by = ByKey(*real);
  struct statvfs sv;
  ASSERT_EQ(::statvfs((kFixture + "/data").c_str(), &sv), 0);
  const double total = static_cast<double>(sv.f_blocks) * static_cast<double>(sv.f_frsize);
  const double used = by["sys.host.disk.df.used|" + data];
  EXPECT_GT(used, 0);
  EXPECT_LE(used, total);
  EXPECT_NEAR(used + static_cast<double>(sv.f_bfree) * static_cast<double>(sv.f_frsize), total,
              total * 0.01);
  EXPECT_EQ(by["sys.host.disk.fs.ro|" + data], 1);
  EXPECT_EQ(by.count("sys.host.disk.df.used|device=/dev/sdb1,mount=/boot"), 1u);

  // An unreadable mounts file: no list at all.
  EXPECT_FALSE(DfMetricsOn(HostPaths::FromRoot("/nonexistent-root"), *cfg).has_value());
}

namespace {

// One reading of a fixture host tree, stamped at at_ms on both clocks.
std::vector<DiskStats> FixtureReading(const std::string& root, int64_t at_ms) {
  // Read with the 20-field layout; a failed read records a test failure and yields an empty
  // reading.
  auto r = ListDiskStats(HostPaths::FromRoot(root), "5.10.0");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  if (!r) return {};
  for (auto& d : *r) {
    d.TS = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + at_ms));
    d.Mono = std::chrono::steady_clock::time_point(std::chrono::milliseconds(9'000'000 + at_ms));
  }
  return *r;
}

}  // namespace

// The kernel's millisecond fields are 32 bits wide and wrap; the 64-bit counters of a device
// replaced under the same name go backwards.
TEST(DiskIo, MillisecondFieldsWrapAndCountersGoingBack) {
  // Each of t0 and t1 holds a diskstats snapshot; the two readings are 2000 ms apart.
  const std::string scenario = std::string(AGENT_TESTDATA_DIR) + "/host/disk_counter_wrap";
  DiskIoHistory h(HostPaths::FromRoot(scenario + "/t0"), [] { return std::string("5.10.0"); });
  h.Apply(FixtureReading(scenario + "/t0", 0));
  h.Apply(FixtureReading(scenario + "/t1", 2000));
  // sda: read ms 4294967000 -> 104 (+400), write ms +200, busy 4294967200 -> 904 (+1000).
  EXPECT_EQ(h.IODelta("sda", IOMsecTotal), 1000u);
  // (400 + 200) ms over 200 requests gives 3; at 1000 ms busy over 2000 ms, util is 50.
  EXPECT_EQ(h.IODelta("sda", IOAwait), 3u);  // 600 ms over 200 requests
  // Preset so the test can show the backwards interval leaves sdb's gauge untouched.
  ProIoUtil.WithLabelValues({"sdb"}).Set(7);
  LogCapture log;
  auto got = ByKey(h.IOStatsMetrics(AllDevices()));
  EXPECT_EQ(got.size(), 8u);  // sda only: sdb went backwards and is skipped this pass
  EXPECT_EQ(got["sys.host.disk.io.await|device=sda"], 1);  // 3 ms / 2 s, integer division
  EXPECT_EQ(got["sys.host.disk.io.util|device=sda"], 50);
  EXPECT_EQ(got["sys.host.disk.io.read.bytes|device=sda"], 500 * 512);
  EXPECT_EQ(got.count("sys.host.disk.io.util|device=sdb"), 0u);
  EXPECT_DOUBLE_EQ(ProIoUtil.Find({"sdb"})->Get(), 7);  // not set from the bad interval
  EXPECT_NE(log.Text().find("[WARN][funcs][IOStatsMetrics] counters of sdb went backwards"),
            std::string::npos);
  // No sample may carry a huge value from an unsigned counter that wrapped below zero.
  for (const auto& [k, v] : got) EXPECT_LT(v, 1e9) << k;

  // The next interval of sdb is sound again.
  auto t2 = FixtureReading(scenario + "/t1", 4000);
  // Raising sdb's read counters above t1 gives a forward interval, so sdb reports again.
  for (auto& d : t2) d.ReadRequests += 100, d.ReadSectors += 1000;
  h.Apply(t2);
  EXPECT_EQ(ByKey(h.IOStatsMetrics(AllDevices())).count("sys.host.disk.io.util|device=sdb"), 1u);
}

TEST(DiskMounts, OctalEscapesAreDecoded) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"}, {"/a\\011b", "/a\tb"},     {"/a\\012b", "/a\nb"},
      {"/a\\134b", "/a\\b"},                {"/plain", "/plain"},       {"/short\\04", "/short\\04"},
      {"/bad\\08x", "/bad\\08x"},           {"\\040\\040", "  "},      {"", ""},
  };
  // Only a backslash followed by exactly three octal digits is decoded; "\\04" at the end and
  // "\\08" are kept literally.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeMountField(c.in), c.want);
  }
  // Through the collector: the decoded mount point reaches statfs and the tags.
  const HostPaths host =
      HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/mount_escapes");
  auto mounts = ListMountPoint(host, AllExt4());
  ASSERT_TRUE(mounts.ok());
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].MountPoint, "/mnt/my disk");
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector.filesys_file_system.whitelist = {"ext4"};
  auto got = DfMetricsOn(host, *cfg);
  ASSERT_TRUE(got.has_value());
  // The decoded mount point, with its space, appears in the tags of the samples.
  EXPECT_EQ(ByKey(*got).count("sys.host.disk.df.used|device=/dev/sdd1,mount=/mnt/my disk"), 1u);
}

// Mounts that leave take their capacity series with them.
TEST(DiskCapacity, SeriesOfUnmountedFileSystemsAreRemoved) {
  TempDir root;
  std::filesystem::create_directories(root / "proc");
  auto write_mounts = [&](const std::string& text) { std::ofstream(root / "proc/mounts") << text; };
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector.filesys_file_system.whitelist = {"ext4"};
  UsageFunc usage = [](const std::string& dev, const std::string& mp,
                       const std::string& ro) -> Result<DeviceUsage> {
    return ComputeDeviceUsage(dev, mp, ro, 1000, 300, 200, 4096, 50, 20);
  };
  // The collector keeps state between Collect calls, so unmounted file systems can be noticed and
  // their series deleted.
  DfCollector df(HostPaths::FromRoot(root.path()));
  write_mounts("/dev/vdx1 /srv/a ext4 rw 0 0\n/dev/vdx2 /srv/b ext4 rw 0 0\n");
  ASSERT_TRUE(df.Collect(*cfg, usage).has_value());
  ASSERT_NE(ProDfUsed.Find({"/dev/vdx2", "/srv/b"}), nullptr);

  write_mounts("/dev/vdx1 /srv/a ext4 rw 0 0\n");
  ASSERT_TRUE(df.Collect(*cfg, usage).has_value());
  EXPECT_NE(ProDfUsed.Find({"/dev/vdx1", "/srv/a"}), nullptr);
  // All eight capacity gauge vectors drop the series for /srv/b, while /srv/a keeps its own.
  for (prom::GaugeVec* g : {&ProDfFree, &ProDfUsed, &ProDfFreePercent, &ProDfUsedPercent,
                            &ProInodesFree, &ProInodesUsed, &ProInodesFreePercent,
                            &ProInodesUsedPercent}) {
    EXPECT_EQ(g->Find({"/dev/vdx2", "/srv/b"}), nullptr) << g->FQName();
  }
}

// A statfs that never answers (a hung network mount) costs the pass one time limit, is logged
// once and then skipped; the other mounts are reported every pass.
TEST(DiskCapacity, HungMountIsSkippedAndLoggedOnce) {
  TempDir root;
  std::filesystem::create_directories(root / "proc");
  std::ofstream(root / "proc/mounts") << "srv:/export /mnt/nfs nfs4 rw 0 0\n"
                                         "/dev/vdy1 /srv/ok ext4 rw 0 0\n";
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector.filesys_file_system.whitelist = {"ext4", "nfs4"};

  // Holds the fake statfs for the hung path until the end of the test, then lets it fail with EIO.
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto latch = std::make_shared<Latch>();
  const std::string hung_path = root.path() + "/mnt/nfs";
  DfCollector::Options o;
  // Each statfs gets 200 ms, and a mount point that times out is skipped for an hour, which covers
  // all three passes.
  o.statfs_limit = std::chrono::milliseconds(200);
  o.hung_skip = std::chrono::hours(1);
  // Collect returns while this call is still blocked, so the latch is shared through a shared_ptr
  // rather than taken by reference.
  o.statfs = [latch, hung_path](const char* p, struct statfs* out) {
    if (p == hung_path) {
      std::unique_lock l(latch->mu);
      latch->cv.wait(l, [&] { return latch->open; });
      errno = EIO;
      return -1;
    }
    return HealthyStatfs(out);
  };
  DfCollector df(HostPaths::FromRoot(root.path()), o);
  LogCapture log;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto start = std::chrono::steady_clock::now();
    auto got = df.Collect(*cfg);
    ASSERT_TRUE(got.has_value());
    auto by = ByKey(*got);
    EXPECT_EQ(by.count("sys.host.disk.df.used|device=/dev/vdy1,mount=/srv/ok"), 1u);
    EXPECT_EQ(by.count("sys.host.disk.df.used|device=srv:/export,mount=/mnt/nfs"), 0u);
    // 150 ms is below the 200 ms limit, so a later pass that finishes this fast cannot have waited
    // on the hung mount.
    if (pass > 0) {  // skipped: no time limit spent on it
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    }
  }
  std::string text = log.Text();
  const std::string line = "[ERROR][funcs][DfMetrics] statfs of /mnt/nfs did not answer within 200ms";
  auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;  // once
  // A timeout is reported only by its own message, not also as a capacity failure.
  EXPECT_EQ(text.find("collect disk capacity failed"), std::string::npos) << text;
  {
    // Opening the latch lets the blocked statfs call return before the test's state is torn down.
    std::lock_guard l(latch->mu);
    latch->open = true;
  }
  latch->cv.notify_all();
}

// Each pass asks for the mount points of the last one before it reads the mounts file: a mount
// that left is not reported from that early answer, a new one is asked for after, and two mounts
// on one point are asked for once and both reported.
TEST(DiskCapacity, EarlyAnswersFollowTheNewMountList) {
  TempDir root;
  std::filesystem::create_directories(root / "proc");
  auto write_mounts = [&](const std::string& text) { std::ofstream(root / "proc/mounts") << text; };
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector.filesys_file_system.whitelist = {"ext4", "tmpfs"};
  auto calls = std::make_shared<std::map<std::string, int>>();
  auto mu = std::make_shared<std::mutex>();
  const std::string prefix = root.path();
  DfCollector::Options o;
  // statfs gets the root joined with the mount point, so stripping the root prefix keys calls by
  // mount point; the map is shared under a mutex.
  o.statfs = [calls, mu, prefix](const char* p, struct statfs* out) {
    {
      std::lock_guard l(*mu);
      ++(*calls)[std::string(p).substr(prefix.size())];
    }
    return HealthyStatfs(out);
  };
  DfCollector df(HostPaths::FromRoot(root.path()), o);
  LogCapture log;
  struct Step {
    const char* mounts;
    std::vector<std::string> reported;  // tags of sys.host.disk.df.used
    std::map<std::string, int> calls;   // statfs calls per mount point so far
  } steps[] = {
      {"/dev/a /a ext4 rw 0 0\n/dev/b /b ext4 rw 0 0\n",
       {"device=/dev/a,mount=/a", "device=/dev/b,mount=/b"},
       {{"/a", 1}, {"/b", 1}}},
      {"/dev/c /c ext4 rw 0 0\n/dev/a /a ext4 rw 0 0\n",
       {"device=/dev/a,mount=/a", "device=/dev/c,mount=/c"},
       {{"/a", 2}, {"/b", 2}, {"/c", 1}}},
      {"tmpfs /run tmpfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
       {"device=tmpfs,mount=/run", "device=tmpfs,mount=/run"},
       {{"/a", 3}, {"/b", 2}, {"/c", 2}, {"/run", 1}}},
      {"tmpfs /run tmpfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
       {"device=tmpfs,mount=/run", "device=tmpfs,mount=/run"},
       {{"/a", 3}, {"/b", 2}, {"/c", 2}, {"/run", 2}}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    write_mounts(steps[i].mounts);
    auto got = df.Collect(*cfg);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> reported;
    for (const auto& m : *got) {
      if (m.Metric == "sys.host.disk.df.used") reported.push_back(m.Tags);
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, steps[i].reported);
    std::lock_guard l(*mu);
    EXPECT_EQ(*calls, steps[i].calls);
  }
  const std::string text = log.Text();
  EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

TEST(KernelVersion, RepeatedMismatchIsLoggedOnce) {
  // Every diskstats line of every pass meets the same mismatch: one line, then a count.
  LogCapture log;
  for (int i = 0; i < 100; ++i) {
    // An unparsable release also fails, and its own message is likewise rate-limited.
    EXPECT_FALSE(CheckKernelRelease("2.6.32", 20));
    EXPECT_FALSE(CheckKernelRelease("weird", 20));
  }
  std::string text = log.Text();
  size_t n = 0;
  for (size_t p = text.find("version: 2.6, size: 20"); p != std::string::npos;
       p = text.find("version: 2.6, size: 20", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << text;
  // find equal to rfind means at most one occurrence; this would also hold if the line were never
  // logged.
  EXPECT_EQ(text.find("InValid kernel version: weird"), text.rfind("InValid kernel version: weird"));
}

// The compiled-pattern cache stays bounded however many distinct patterns reloads bring, and a
// pattern handed out stays usable after the cache dropped it.
TEST(RegexpCache, BoundedAndHoldersKeepTheirPattern) {
  // The cache holds at most four compiled patterns.
  RegexpCache cache(4);
  // first is kept while 100 other patterns push it out of the cache.
  auto first = cache.Get("^sd[a-z]$");
  for (int i = 0; i < 100; ++i) {
    auto re = cache.Get("pattern" + std::to_string(i));
    EXPECT_TRUE(re->ok());
    EXPECT_LE(cache.size(), 4u);
  }
  // The held pattern still works after eviction, and its anchors hold: it matches "sda" but not
  // "sda1".
  EXPECT_TRUE(RE2::PartialMatch("sda", *first));
  EXPECT_FALSE(RE2::PartialMatch("sda1", *first));
  // Asking twice for the same pattern gives back the same shared object.
  EXPECT_EQ(cache.Get("same"), cache.Get("same"));
  // A pattern that fails to compile is still returned, with ok() false.
  EXPECT_FALSE(cache.Get("(")->ok());
}
