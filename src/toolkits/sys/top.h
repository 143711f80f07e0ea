// The busiest processes of the host, as top orders them: the CPU share of every process over a
// sampling window read from <proc>/<pid>/stat (two readings of every process, one wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"

// One listed process.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the kernel's process name
  std::string User;     // owner (effective uid) name, or the uid in decimal when it has none
  double Cpu = 0;       // per cent of one CPU over the window
  double Mem = 0;       // RSS / MemTotal, per cent
  double File = 0;      // descriptor directory entries with "." and ".." (0 when unreadable)
};

struct TopOptions {
  size_t count = 5;
  std::chrono::milliseconds window{1000};
  int32_t exclude_pid = 0;  // the sampler itself (0: none)
};

// The count processes with the highest CPU share over the window, highest first (equal shares
// by ascending pid). Processes that started or ended during the window are left out. Fails only
// when <proc> cannot be listed.
Result<std::vector<TopUsage>> Top(const HostPaths& host, const TopOptions& opts);
