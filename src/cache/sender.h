// What the data pipeline sends through, and the knobs that tests turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

// Sends one batch upstream. `Update(batch, attempt)` goes to the main transfer service
// (attempt 0, 1 or 2; an empty batch is a success without a call), `UpdateGary(batch)` to the
// gray one.
struct Sender {
  std::function<Status(const std::vector<MetricValue>&, int)> Update;
  std::function<Status(const std::vector<MetricValue>&)> UpdateGary;
};

// The transfer client's Update and UpdateGary.
Sender DefaultSender();

// Size and free space of a file system, bytes (free: what unprivileged writers may still use).
struct FsSpace {
  uint64_t total = 0;
  uint64_t avail = 0;
};

struct PipelineOptions {
  // Members left empty take the transfer client (DefaultSender()).
  Sender sender;
  // Length of one "second" of the random pauses (consumer start, retry pauses, the replay's
  // recovery wait and pace).
  std::chrono::milliseconds pause_unit{1000};
  // Current Unix time in seconds: back-off windows, spool file names and ages. Empty: the clock.
  std::function<int64_t()> now;
  // Pause between two replay passes of a spool directory.
  std::chrono::milliseconds replay_period{1000};
  // Bound of each spool directory in bytes; 0: resend.maxsize megabytes.
  int64_t spool_max_bytes = 0;
  // The file system of a spool directory (resend.minfree); empty: statfs(2) with a time limit.
  std::function<Result<FsSpace>(const std::string& dir)> spool_space;
};

// Fills the empty members of opts with the production defaults.
PipelineOptions WithDefaults(PipelineOptions opts);
