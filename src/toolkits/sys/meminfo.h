// /proc/meminfo.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"

// Values in KiB as the kernel prints them; a key missing from the file leaves its field 0.
// SwapUsed is SwapTotal - SwapFree.
struct Mem {
  uint64_t Buffers = 0, Cached = 0, MemTotal = 0, MemFree = 0, MemAvailable = 0, SwapTotal = 0,
           SwapUsed = 0, SwapFree = 0;
  bool operator==(const Mem&) const = default;
};

// Uses the lines "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:",
// "SwapFree:" with exactly three fields; other lines and values that do not parse are ignored.
Mem ParseMemInfo(std::string_view text);
// Reads <proc>/meminfo.
Result<Mem> MemInfo(const HostPaths& host);
