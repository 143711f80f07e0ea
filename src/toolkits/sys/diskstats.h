// /proc/diskstats: one reading per block device that has completed at least one read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"

struct DiskStats {
  int Major = 0;  // not filled
  int Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // The moment of the reading (one clock reading per file read, shared by all its lines).
  std::chrono::system_clock::time_point TS{};
  // The same moment on the monotonic clock; differences between readings use it.
  std::chrono::steady_clock::time_point Mono{};
};

// Parses the text of /proc/diskstats. Lines of fewer than four fields, lines whose reads
// completed field is "0" and lines whose field count does not fit the kernel release are
// skipped; a number that does not parse fails the whole reading.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, const std::string& release,
                                              std::chrono::system_clock::time_point ts,
                                              std::chrono::steady_clock::time_point mono);

// Reads <proc>/diskstats ("<path> not exists" when it is missing).
Result<std::vector<DiskStats>> ListDiskStats(const HostPaths& host, const std::string& release);
