// Peak resident memory of the kernel-log watcher under a flood: a watcher follows a scratch
// system log (three rules, the agent's usual debug-level log), idles, then 200,000 matching
// kernel lines arrive within one collection interval and the collector runs once. Prints the
// peak (VmHWM) of the idle watcher, after the flood with the per-rule cap
// (collector.kernellog.maxhits, 1000), and after a second flood collected without a cap, as
// the watcher did before the cap. Figures are printed, never asserted.
// Usage: klog_flood_bench [lines]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/file/file.h"
#include "funcs/kernel_log_watcher.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace {

// A field of /proc/self/status in KiB.
long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

std::string Line(long i) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "Mar 13 10:15:%02ld web01 kernel: [%ld.%06ld] nf_conntrack: table full, dropping "
                "packet",
                i % 60, 1000 + i, i % 1000000);
  return buf;
}

// Appends n kernel lines in 64 KiB writes (the writer's own buffer stays small).
std::string Flood(const std::string& path, long from, long n) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string chunk, last;
  for (long i = from; i < from + n; ++i) {
    last = Line(i);
    chunk += last;
    chunk += '\n';
    if (chunk.size() >= 64 * 1024) {
      out << chunk;
      out.flush();
      chunk.clear();
    }
  }
  out << chunk;
  return last;
}

bool WaitForRecord(const std::string& record, const std::string& want) {
  for (int i = 0; i < 6000; ++i) {
    auto r = ToString(record);
    if (r && *r == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the watcher did not handle the lines in time\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  mallopt(M_ARENA_MAX, 1);  // as the agent
  TempDir tmp;
  (void)TryInitLogger(tmp / "log", "agent", ".log", 50, "DEBUG");  // the agent's default level
  const std::string messages = tmp / "messages";
  const std::string record = tmp / "kernel.record";
  {
    std::ofstream(messages) << "Mar 13 10:15:00 web01 kernel: [1.0] boot\n";
  }
  auto rules = KlogRules::Compile({{1, "nf_conntrack: table full", "", "conntrack"},
                                   {2, "Out of memory", "", "oom"},
                                   {3, "EXT4-fs error", "", "ext4"}});
  kernelLogAlarm alarm;
  KlogGate gate;
  KlogWatchOptions o;
  o.messages = messages;
  o.record = record;
  o.rules = [rules] { return rules; };
  o.alarm = &alarm;
  o.gate = &gate;
  KlogWatcher watcher(o);
  std::jthread t([&](std::stop_token st) { (void)watcher.Run(st); });

  for (int i = 0; i < 500 && watcher.offset() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Idle: a few lines handled and one collection, as between floods.
  std::string last = Flood(messages, 0, 10);
  if (!WaitForRecord(record, last)) return 1;
  (void)KernelLogSamples(rules.get(), alarm, 1000);
  FlushLogs(std::chrono::seconds(5));
  const long idle = StatusKiB("VmHWM");

  auto flood = [&](long from, int64_t cap) {
    last = Flood(messages, from, lines);
    if (!WaitForRecord(record, last)) std::exit(1);
    auto samples = KernelLogSamples(rules.get(), alarm, cap);
    FlushLogs(std::chrono::seconds(5));
    return samples.size();
  };
  const size_t capped_samples = flood(100, 1000);
  const long capped = StatusKiB("VmHWM");
  const size_t uncapped_samples = flood(100 + lines, INT64_MAX);
  const long uncapped = StatusKiB("VmHWM");
  t.request_stop();
  t.join();

  std::printf("kernel-log flood of %ld matching lines in one interval (3 rules)\n", lines);
  std::printf("  idle watcher peak (VmHWM)           %8ld KiB\n", idle);
  std::printf("  after the flood, cap 1000 per rule   %8ld KiB  (+%ld KiB, %zu samples)\n", capped,
              capped - idle, capped_samples);
  std::printf("  after a flood without a cap          %8ld KiB  (+%ld KiB, %zu samples)\n",
              uncapped, uncapped - idle, uncapped_samples);
  return 0;
}
