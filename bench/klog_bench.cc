// The kernel-log watcher on one core: lines per second through parse and match against 50
// rules, for other programs' lines (parse only) and for kernel lines (parse, match against
// every rule, and the record write of each batch as the follower delivers it: one write per
// 256 KiB of backlog). Also the follower itself reading a file, and the line scanners.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "funcs/kernel_log_line.h"
#include "funcs/kernel_log_watcher.h"
#include "support/temp_dir.h"
#include "toolkits/tail/lines.h"

namespace {

std::shared_ptr<const KlogRules> FiftyRules() {
  static const char* kTemplates[] = {
      "EXT4-fs error \\(device \\w+\\) rule%d",
      "Out of memory: Killed process \\d+ \\(x%d\\)",
      "(?i)i/o error, dev sd[a-z], sector %d",
      "blk_update_request: critical \\w+ error.*sector %d",
      "(?P<nic>eth\\d+): link down %d",
      "NMI watchdog: BUG: soft lockup - CPU#\\d+ stuck for \\d+s! \\[%d\\]",
      "mce: \\[Hardware Error\\]: Machine check events logged %d",
      "XFS \\(\\w+\\): Corruption detected %d",
      "task \\w+:\\d+ blocked for more than %d seconds",
      "segfault at [0-9a-f]+ ip [0-9a-f]+ sp [0-9a-f]+ error %d",
  };
  std::vector<KlogConf> items;
  for (int i = 0; i < 50; ++i) {
    char name[256];
    std::snprintf(name, sizeof name, kTemplates[i % 10], i);
    items.push_back(KlogConf{i + 1, name, "", "r" + std::to_string(i)});
  }
  return KlogRules::Compile(std::move(items));
}

std::vector<std::string> Lines(bool kernel) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    char buf[512];
    if (kernel) {
      std::snprintf(buf, sizeof buf,
                    "Mar %2d 10:15:%02d web01 kernel: [%d.%06d] usb 1-%d: new high-speed USB "
                    "device number %d using xhci_hcd, port status 0x%x",
                    1 + i % 28, i % 60, 1000 + i, i * 7 % 1000000, i % 8, i, i * 31);
    } else {
      std::snprintf(buf, sizeof buf,
                    "Mar %2d 10:15:%02d web01 sshd[%d]: Accepted publickey for root from "
                    "10.1.%d.%d port %d ssh2: RSA SHA256:abcdefghijklmnop",
                    1 + i % 28, i % 60, 1000 + i, i % 256, i * 3 % 256, 30000 + i);
    }
    out.emplace_back(buf);
  }
  return out;
}

// Batches of views as the follower delivers a backlog: one per 256 KiB.
std::vector<std::vector<std::string_view>> Batches(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string_view>> out(1);
  size_t bytes = 0;
  for (const auto& l : lines) {
    if (bytes + l.size() + 1 > 256 * 1024) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(l);
    bytes += l.size() + 1;
  }
  return out;
}

void RunWatcher(benchmark::State& state, bool kernel) {
  TempDir dir;
  auto rules = FiftyRules();
  kernelLogAlarm alarm;
  KlogGate gate;
  KlogWatchOptions o;
  o.record = dir / "kernel.record";
  o.rules = [rules] { return rules; };
  o.alarm = &alarm;
  o.gate = &gate;
  KlogWatcher w(o);
  // 1000 distinct lines repeated: batches of about 2000 lines.
  std::vector<std::string> lines;
  const auto base = Lines(kernel);
  for (int r = 0; r < 20; ++r) lines.insert(lines.end(), base.begin(), base.end());
  const auto batches = Batches(lines);
  for (auto _ : state) {
    int64_t n = 1;
    for (const auto& b : batches) {
      w.HandleLines(n, b);
      n += static_cast<int64_t>(b.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.counters["lines_per_batch"] =
      static_cast<double>(lines.size()) / static_cast<double>(batches.size());
}

// Target: >= 1,000,000 lines/s.
void BM_NonKernelLines50Rules(benchmark::State& state) { RunWatcher(state, false); }
BENCHMARK(BM_NonKernelLines50Rules);

// Target: >= 100,000 lines/s (record write included).
void BM_KernelLines50Rules(benchmark::State& state) { RunWatcher(state, true); }
BENCHMARK(BM_KernelLines50Rules);
// The same in wall-clock time: the record's fsync waits for the disk.
BENCHMARK(BM_KernelLines50Rules)->UseRealTime()->Name("BM_KernelLines50Rules_wall");

// The parts: parsing alone, matching alone (no rule matches: all 50 are tried).
void BM_ParseKernelLine(benchmark::State& state) {
  const auto lines = Lines(true);
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(analysisKlogString(l));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ParseKernelLine);

void BM_Match50Rules(benchmark::State& state) {
  auto rules = FiftyRules();
  std::vector<std::string> messages;
  for (const auto& l : Lines(true)) messages.push_back(std::string(analysisKlogString(l)->message));
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(errorKeywordMatch(*rules, m));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Match50Rules);

// One record write (temporary file, fsync, rename).
void BM_RecordWrite(benchmark::State& state) {
  TempDir dir;
  const std::string line = Lines(true)[0];
  for (auto _ : state) benchmark::DoNotOptimize(writeDateToFile(dir / "kernel.record", line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWrite);

// The offset rule's scan of a 10 MB log (about 80,000 lines).
void BM_CountLines10MB(benchmark::State& state) {
  TempDir dir;
  {
    std::ofstream f(dir / "messages");
    const auto lines = Lines(true);
    for (size_t b = 0; b < 10u * 1024 * 1024;) {
      for (const auto& l : lines) {
        f << l << '\n';
        b += l.size() + 1;
      }
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(CountFileLines(dir / "messages"));
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(dir / "messages"));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CountLines10MB);

}  // namespace

BENCHMARK_MAIN();
