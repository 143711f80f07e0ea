// Agent-log throughput: lines per second written to the file from two producer threads at INFO.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

int main() {
  TempDir tmp;
  // The logger writes into a scratch directory at INFO, the same level the producers use below, so
  // no line is filtered out before it reaches the file.
  auto r = RotateLogger::New(tmp.path(), "agent", ".log", 1024, kLevelInfo);
  if (!r) {
    std::fprintf(stderr, "logger: %s\n", r.error().text.c_str());
    return 1;
  }
  RotateLogger& l = **r;
  const int kThreads = 2, kLines = 1000000;
  auto cpu = [] {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    // User and system time are added as whole seconds and as microseconds, and the microsecond sum
    // is scaled once, so a sum above one million is still counted.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double c0 = cpu();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures t by value so its lines name their producer, while all threads share
    // one logger by reference.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        l.Output(kLevelInfo, Sprintf("[cache][sendData] producer %d line %d sent to transfer 10.0.0.1:8433", t, i));
      }
    });
  }
  for (auto& t : ts) t.join();
  // The flush runs before the clock stops, so lines still queued for the file are counted in the
  // elapsed time.
  l.Flush(std::chrono::seconds(60));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double c = cpu() - c0;
  // The rate counts both producers: 2,000,000 lines in 1.6 s gives 1,250,000 lines/s.
  std::printf("agent log: %d lines from %d threads in %.3f s = %.0f lines/s (target >= 1000000); "
              "CPU %.3f s = %.0f ns per line\n",
              kThreads * kLines, kThreads, s, kThreads * kLines / s, c, c * 1e9 / (kThreads * kLines));
  return 0;
}
