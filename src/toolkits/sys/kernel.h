// The running kernel's version, as far as the readers of kernel files need it: the layout of
// /proc/diskstats changed in 4.18 and in 5.5.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

struct KernelVersion {
  int Major = 0;
  int Minor = 0;

  // True when a /proc/diskstats line of n fields fits this kernel: 14 before 4.18, 18 from
  // 4.18 to 5.4, 20 from 5.5 on. Logs the mismatch otherwise.
  bool Compare(size_t n) const;
};

// Major and minor of a release text such as "4.18.0-305.el8.x86_64".
Result<KernelVersion> GeneKernelVersion(const std::string& release);

// GeneKernelVersion(release) and Compare(n); false for a release that does not parse. Reads
// nothing from the system (the release is read once at start-up).
bool CheckKernelRelease(const std::string& release, size_t n);

// The running kernel's release as uname(2) reports it ("6.1.0-13-amd64"). Read on the first
// call and kept for the life of the process (the error too); the one source of the release
// for every module (the disk I/O collector, the cgroup switch).
Result<std::string> KernelRelease();
