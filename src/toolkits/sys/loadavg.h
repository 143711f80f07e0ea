// /proc/loadavg.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"

struct Loadavg {
  double Avg1min = 0, Avg5min = 0, Avg15min = 0;
  bool operator==(const Loadavg&) const = default;
};

// The first three white-space fields as floats; the first that fails to parse (or a missing
// one) is the error.
Result<Loadavg> ParseLoadAvg(std::string_view text);
// Reads <proc>/loadavg.
Result<Loadavg> LoadAvg(const HostPaths& host);
