// One pass of the pure-file collectors (CPU refresh and collection, memory, load, open files)
// against the floor of merely reading the same kernel files (/proc/stat, meminfo, loadavg,
// sys/fs/file-nr, sys/fs/file-max, /etc/security/limits.conf) on the real host. CPU time per
// pass of this process; both are measured in interleaved rounds of the same run and printed
// side by side, never asserted.
//
// Usage: collect_bench [passes per round]   (default 2000; 10 rounds)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/file/file.h"
#include "common/host_paths.h"
#include "funcs/cpu.h"
#include "funcs/loadavg.h"
#include "funcs/mem.h"
#include "funcs/open_file.h"
#include "log/log.h"

namespace {

size_t g_sink = 0;  // keeps the work from being optimised away

// User and system CPU seconds of this process so far.
void UserSystem(double& user, double& sys) {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  user = static_cast<double>(r.ru_utime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec) / 1e6;
  sys = static_cast<double>(r.ru_stime.tv_sec) + static_cast<double>(r.ru_stime.tv_usec) / 1e6;
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU microseconds per call of fn over n calls.
double PerCallUs(const std::function<void()>& fn, int n) {
  double t0 = CpuSeconds();
  for (int i = 0; i < n; ++i) fn();
  return (CpuSeconds() - t0) * 1e6 / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = 10;
  const std::string log_dir = "/tmp/collect_bench_log." + std::to_string(::getpid());
  (void)TryInitLogger(log_dir, "agent", ".log", 50, "ERROR");
  const HostPaths host = AgentHost();
  CpuStatHistory cpu;
  (void)cpu.Update(host);

  size_t samples = 0;
  auto count = [&](const CollectorResult& r) {
    if (r) samples += r->size();
  };
  auto collectors = [&] {
    (void)cpu.Update(host);
    count(cpu.Metrics());
    count(MemMetrics(host, prom::DefaultRegistry()));
    count(LoadAvgMetrics(host));
    count(OpenFileNum(host));
  };
  const std::vector<std::string> files = {
      host.proc + "/stat",         host.proc + "/meminfo",
      host.proc + "/loadavg",      host.proc + "/sys/fs/file-nr",
      host.proc + "/sys/fs/file-max", host.etc + "/security/limits.conf",
  };
  auto floor = [&] {
    for (const auto& f : files) {
      if (auto r = ToString(f)) g_sink += r->size();
    }
  };

  collectors();  // warm up
  floor();
  samples = 0;
  std::vector<double> c_us, f_us;
  // The kernel's share (producing the files) is the same on both sides; the user share is
  // what parsing and building samples add.
  double c_user = 0, c_sys = 0, f_user = 0, f_sys = 0;
  for (int r = 0; r < rounds; ++r) {
    double u0, s0, u1, s1, u2, s2;
    UserSystem(u0, s0);
    c_us.push_back(PerCallUs(collectors, passes));
    UserSystem(u1, s1);
    f_us.push_back(PerCallUs(floor, passes));
    UserSystem(u2, s2);
    c_user += u1 - u0;
    c_sys += s1 - s0;
    f_user += u2 - u1;
    f_sys += s2 - s1;
  }
  const double per_pass = 1e6 / (rounds * passes);
  double c = Median(c_us), f = Median(f_us);
  std::printf("collect_bench: %d rounds x %d passes, %zu samples per pass\n", rounds, passes,
              samples / static_cast<size_t>(rounds * passes));
  std::printf("  collectors (cpu refresh+collect, memory, load, open files): %8.1f us CPU/pass\n", c);
  std::printf("  floor (read the same 6 files):                              %8.1f us CPU/pass\n", f);
  std::printf("  ratio collectors/floor: %.2f (target <= 1.5)\n", c / f);
  std::printf("  user / system us per pass: collectors %.1f / %.1f, floor %.1f / %.1f\n",
              c_user * per_pass, c_sys * per_pass, f_user * per_pass, f_sys * per_pass);
  std::string rm = "rm -rf " + log_dir;
  if (std::system(rm.c_str()) != 0) g_sink++;
  return g_sink == static_cast<size_t>(-1);
}
