// The full set of file-based collectors (CPU, memory, load, open files, disk capacity, disk
// I/O, network) against the floor of merely reading the same kernel files on the real host:
// /proc/stat, meminfo, loadavg, file-nr, file-max, limits.conf, diskstats, net/dev, the speed
// files, mounts and one statfs per listed mount. Both passes run interleaved in the same run,
// each collector timed next to the reading of its own files; the CPU of every thread (the statfs
// worker's too) is printed beside the wall time. Then the capacity collector alone, through the
// statfs worker and with direct statfs calls, in alternate passes: the cost of the hung-mount
// guard's hand-over. The figures are printed, never asserted.
//
// Usage: disk_net_bench [passes]   (default 3000)
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "toolkits/sys/kernel.h"
#include "common/file/file.h"
#include "common/host_paths.h"
#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/disk.h"
#include "funcs/loadavg.h"
#include "funcs/mem.h"
#include "funcs/net.h"
#include "funcs/open_file.h"
#include "log/log.h"
#include "toolkits/sys/mounts.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<GlobalConfig> BenchConfig() {
  auto cfg = std::make_shared<GlobalConfig>();
  auto& c = cfg->collector;
  c.ifaceprefix = {};  // every interface
  c.diskstats_device_name.whitelist = {"."};
  c.diskstats_device_name.blacklist = {"^ram", "^loop"};
  c.filesys_mount_device.whitelist = {"^/dev/"};
  c.filesys_file_system.whitelist = {"ext4", "xfs", "btrfs", "tmpfs"};
  c.filesys_file_system.blacklist = {"^proc$", "^sysfs$", "^cgroup", "^overlay$"};
  c.filesys_mount_point.blacklist = {"^/run", "^/sys", "^/proc", "^/dev/"};
  return cfg;
}

size_t g_sink = 0;  // keeps the reads from being optimised away

void Read(const std::string& path) {
  if (auto r = ToString(path)) g_sink += r->size();
}

struct Stage {
  const char* name;
  std::function<void()> fn;
  double total_us = 0;
};

// User and system CPU microseconds of this process so far (every thread, the statfs worker too).
void UserSystem(double& user, double& sys) {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  user = static_cast<double>(r.ru_utime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec);
  sys = static_cast<double>(r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_stime.tv_usec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  // The agent log goes to a scratch directory; errors of a collector would show there.
  const std::string log_dir = "/tmp/disk_net_bench_log." + std::to_string(::getpid());
  (void)TryInitLogger(log_dir, "agent", ".log", 50, "ERROR");
  SetConfig(BenchConfig());
  const HostPaths host = AgentHost();
  const auto cfg = Config();

  // Two refreshes 1.1 s apart, so that disk and network rates exist.
  (void)UpdateCpuStat();
  UpdateDiskStats();
  UpdateIfStats();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)UpdateCpuStat();
  UpdateDiskStats();
  UpdateIfStats();

  // The refreshes in the timed passes go to scratch tables, so the agent tables keep the pair
  // that is 1.1 s apart and the collectors compute real rates.
  DiskIoHistory disk_scratch(host, [] {
    auto r = KernelRelease();  // decides the diskstats layout
    return r ? *r : std::string();
  });
  NetIfHistory net_scratch(host);

  const MountFilters filters = MountFiltersFromConfig(*cfg);
  std::vector<std::string> listed_mounts;
  if (auto m = ListMountPoint(host, filters)) {
    for (const auto& e : *m) listed_mounts.push_back(host.root + e.MountPoint);
  }
  std::vector<std::string> speed_files;
  if (auto ifs = ReadNetIfs(host, cfg->collector.ifaceprefix)) {
    for (const auto& i : *ifs) speed_files.push_back(host.sys + "/class/net/" + i.Iface + "/speed");
  }

  size_t samples = 0;
  auto count = [&](const CollectorResult& r) {
    if (r) samples += r->size();
  };
  std::vector<Stage> collectors = {
      {"cpu (refresh + collect)", [&] { (void)UpdateCpuStat(); count(CpuMetrics()); }},
      {"memory", [&] { count(MemMetrics()); }},
      {"load", [&] { count(LoadAvgMetrics()); }},
      {"open files", [&] { count(OpenFileNum()); }},
      {"disk capacity", [&] { count(DfMetrics()); }},
      {"disk io (refresh + collect)",
       [&] { (void)disk_scratch.UpdateDiskStats(); count(IOStatsMetrics()); }},
      {"network (refresh + collect)",
       [&] { (void)net_scratch.UpdateIfStats(cfg->collector.ifaceprefix); count(NetMetrics()); }},
  };
  // The floor of each collector: the files it reads, in the same order as the collectors.
  std::vector<Stage> floors = {
      {"cpu", [&] { Read(host.proc + "/stat"); }},
      {"memory", [&] { Read(host.proc + "/meminfo"); }},
      {"load", [&] { Read(host.proc + "/loadavg"); }},
      {"open files",
       [&] {
         Read(host.proc + "/sys/fs/file-nr");
         Read(host.proc + "/sys/fs/file-max");
         Read(host.etc + "/security/limits.conf");
       }},
      {"disk capacity",
       [&] {
         Read(host.proc + "/mounts");
         for (const auto& m : listed_mounts) {
           struct statfs st;
           if (::statfs(m.c_str(), &st) == 0) g_sink += static_cast<size_t>(st.f_bavail & 1);
         }
       }},
      {"disk io", [&] { Read(host.proc + "/diskstats"); }},
      {"network",
       [&] {
         Read(host.proc + "/net/dev");
         for (const auto& s : speed_files) Read(s);
       }},
  };
  auto run = [](std::vector<Stage>& stages) {
    for (auto& s : stages) {
      auto a = Clock::now();
      s.fn();
      s.total_us += std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    }
  };

  std::vector<double> full_us, floor_us;
  double f_user = 0, f_sys = 0, c_user = 0, c_sys = 0;
  full_us.reserve(passes);
  floor_us.reserve(passes);
  for (int i = 0; i < passes; ++i) {
    double u0, s0, u1, s1, u2, s2;
    UserSystem(u0, s0);
    auto t0 = Clock::now();
    run(floors);
    auto t1 = Clock::now();
    UserSystem(u1, s1);
    run(collectors);
    auto t2 = Clock::now();
    UserSystem(u2, s2);
    f_user += u1 - u0;
    f_sys += s1 - s0;
    c_user += u2 - u1;
    c_sys += s2 - s1;
    floor_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    full_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }

  const double full = Median(full_us);
  const double flo = Median(floor_us);
  std::printf("file-based collectors, %d passes on this host (%zu listed mounts, %zu interfaces)\n",
              passes, listed_mounts.size(), speed_files.size());
  std::printf("  samples per pass        %10.1f\n", static_cast<double>(samples) / passes);
  std::printf("  floor (read files only) %10.1f us per pass (median)\n", flo);
  std::printf("  full collector set      %10.1f us per pass (median)\n", full);
  std::printf("  ratio full / floor      %10.2f   (target: at most 1.50)\n", flo > 0 ? full / flo : 0);
  std::printf("  CPU us per pass, user / system (split by the kernel's ticks): full %.1f / %.1f, floor %.1f / %.1f\n",
              c_user / passes, c_sys / passes, f_user / passes, f_sys / passes);
  std::printf("  per collector (mean)                 collector      floor  ratio\n");
  for (size_t i = 0; i < collectors.size(); ++i) {
    const double c = collectors[i].total_us / passes, f = floors[i].total_us / passes;
    std::printf("    %-30s %8.1f us %7.1f us %6.2f\n", collectors[i].name, c, f, f > 0 ? c / f : 0);
  }
  // The capacity collector alone, its statfs calls made through the worker (as in the agent)
  // and directly on the calling thread (no hung-mount guard), in alternate passes after the
  // measurement above: the difference is the hand-over to the statfs worker.
  DfCollector direct_df(host);
  const UsageFunc direct_statfs = [&](const std::string& device, const std::string& mount_point,
                                      const std::string& read_only) -> Result<DeviceUsage> {
    struct statfs st;
    if (::statfs((host.root + mount_point).c_str(), &st) != 0) return Error(Errc::kIo, "statfs");
    return DeviceUsageFromStatfs(device, mount_point, read_only, st);
  };
  std::vector<double> guarded_us, direct_us;
  for (int i = 0; i < passes; ++i) {
    auto a = Clock::now();
    if (auto r = DfMetrics()) g_sink += r->size();
    auto b = Clock::now();
    if (auto r = direct_df.Collect(*cfg, direct_statfs)) g_sink += r->size();
    auto c = Clock::now();
    guarded_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    direct_us.push_back(std::chrono::duration<double, std::micro>(c - b).count());
  }
  std::printf("  disk capacity alone (median): through the statfs worker %.1f us, statfs called directly "
              "%.1f us\n", Median(guarded_us), Median(direct_us));
  std::printf("  (sink %zu)\n", g_sink % 10);
  FlushLogs(std::chrono::seconds(2));
  std::printf("  (errors, if any, in %s)\n", log_dir.c_str());
  return 0;
}
