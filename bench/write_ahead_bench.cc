// The write-ahead file's cost at the example configuration's intervals: every group once a
// minute (15 passes, 91 samples in all on this kind of host, `agent -T`), a batch sent every
// package.frequency = 10 s (6 settles a minute). Prints the CPU time (user + system) and the
// bytes written per simulated minute and per pass, against the agent's 120 ms of CPU a minute
// on an idle host (docs/ARCHITECTURE.md, Footprint). Figures are printed, never asserted.
// Usage: write_ahead_bench [minutes] [samples per minute]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/write_ahead.h"
#include "config/config.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<MetricValue> Pass(int group, int n, int64_t ts) {
  std::vector<MetricValue> out;
  for (int i = 0; i < n; ++i) {
    MetricValue m = NewMetricValue("sys.host.group" + std::to_string(group) + ".metric",
                                   "gauge", "device=sda" + std::to_string(i), 12.5 + i);
    m.Endpoint = "10.1.2.3";
    m.Timestamp = ts;
    m.Frequency = 60;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int per_minute = argc > 2 ? std::atoi(argv[2]) : 91;
  TempDir tmp;
  (void)TryInitLogger(tmp / "log", "agent", ".log", 50, "ERROR");
  auto cfg = ParseConfig(R"({"package":{"frequency":10},"resend":{"enabled":true,"splittime":300,)"
                         R"("retentiontime":86400}})");
  if (!cfg.ok()) return 1;
  SetConfig(*cfg);
  // The passes of one minute: 15 groups sharing the samples.
  std::vector<std::vector<MetricValue>> minute;
  for (int g = 0; g < 15; ++g) {
    minute.push_back(Pass(g, per_minute / 15 + (g < per_minute % 15 ? 1 : 0), 1700000000));
  }
  WriteAhead wal(tmp.path(), 1);
  uint64_t bytes = 0;
  const double t0 = CpuSeconds();
  for (int m = 0; m < minutes; ++m) {
    for (int g = 0; g < 15; ++g) {
      wal.Append(minute[g]);
      // A batch goes out after every second or third pass: 6 a minute.
      if (g % 5 == 1 || g % 5 == 3) wal.Settle(wal.appended());
    }
    wal.Settle(wal.appended());
  }
  const double cpu = CpuSeconds() - t0;
  // Bytes written per minute: the lines of one minute's passes.
  std::filesystem::create_directories(tmp / "probe");
  WriteAhead probe(tmp / "probe", 1);
  for (const auto& p : minute) probe.Append(p);
  bytes = probe.bytes();
  const double ms_per_minute = cpu * 1000 / minutes;
  std::printf("write-ahead file at the example intervals (%d samples a minute in 15 passes, a "
              "batch every 10 s), %d minutes simulated\n",
              per_minute, minutes);
  std::printf("  CPU per minute   %8.3f ms  (%.2f%% of the agent's 120 ms a minute)\n",
              ms_per_minute, ms_per_minute / 120 * 100);
  std::printf("  CPU per pass     %8.1f us  (append, plus a settle every 2-3 passes)\n",
              cpu * 1e6 / (minutes * 15.0));
  std::printf("  bytes a minute   %8llu     (%llu KB an hour; deleted once settled)\n",
              static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(bytes * 60 / 1024));
  return 0;
}
