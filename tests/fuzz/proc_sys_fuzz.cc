// The kernel files the collectors parse. The first input byte picks the parser; the rest is
// the file's text.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "funcs/cpu.h"
#include "fuzz/fuzz_support.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/kernel.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/mounts.h"
#include "toolkits/sys/netdev.h"
#include "toolkits/sys/socket_stat.h"

// Runs once before any input, so QuietAgentLog is in effect for every parser call below.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietAgentLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte; a one-byte input hands the chosen parser an empty text.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Each byte value maps to one of nine cases; results are discarded, so only a crash, sanitizer
  // report or hang fails the run.
  switch (data[0] % 9) {
    case 0: (void)ParseProcStat(text); break;
    case 1: (void)ParseMemInfo(text); break;
    case 2: (void)ParseLoadAvg(text); break;
    case 3:
      // ParseDiskStats takes the kernel release, so the same text is parsed once under each of
      // three release strings.
      for (const char* release : {"3.10.0-1160.el7.x86_64", "4.18.0-305.el8.x86_64", "6.1.0-18-amd64"}) {
        (void)ParseDiskStats(text, release, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
      }
      break;
    case 4: {
      MountFilters none;
      (void)ParseMounts(text, none);
      // With no filters, then with every white and black list set, so filter matching runs on the
      // same entries.
      MountFilters some{.device_white = {"^/dev/"}, .device_black = {"loop"}, .point_white = {"^/"},
                        .point_black = {"^/run"}, .fs_white = {"ext4|xfs"}, .fs_black = {"tmpfs"}};
      (void)ParseMounts(text, some);
      break;
    }
    case 5:
      (void)ParseNetDev(text, {});
      (void)ParseNetDev(text, {"eth", "en", "bond"});
      break;
    case 6: (void)ParseSpeedBits(text); break;
    case 7: (void)ParseSocketStatSummary(text); break;
    case 8: {
      std::string release(text);
      (void)GeneKernelVersion(release);
      for (size_t n : {14, 18, 20}) (void)CheckKernelRelease(release, n);
      break;
    }
  }
  return 0;
}
