// The kernel-log rule task: fetches the rules from the heartbeat server at once and then every
// 300 s, and keeps the last non-empty list in force (KlogConfPointer, funcs/kernel_log_rules.h).
// Also the last collection of the kernel-log hits when the agent stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "define/metric_value.h"

struct KlogConfTaskOptions {
  std::chrono::milliseconds period{300 * 1000};
};

// One fetch with pass number count: stores a non-empty answer and sets KlogConfInited.
// Returns the number of rules stored (0 after an error or an empty answer, both logged).
size_t UpdateKlogConfOnce(int64_t count);

// The rule task (`UpdateKlogConf`): clears KlogConfInited, then one pass at once, then passes
// on a jittered ticker (the first after a random offset in [0, period), then period ± 10 %)
// until stopped.
void UpdateKlogConf(std::stop_token stop, KlogConfTaskOptions opts = {});

// Starts UpdateKlogConf on AgentTasks() (start-up).
void StartKlogConfTask();

// Hands the stamped samples of a pass to the sample queue; returns how many it took (fewer when
// stop was requested).
using StopSampleSink = std::function<size_t(std::vector<MetricValue>, std::stop_token)>;

// The agent's stop: closes the watcher, so that it handles no further line, and runs the
// kernel-log collector one last time, stamping its samples as a collection pass does and
// handing them to put (which gives up when its stop token fires after budget). Nothing when
// transfer.enabled is false (no collection runs then). Returns the number of samples taken.
size_t CollectKernelLogAtStop(const StopSampleSink& put, std::chrono::milliseconds budget);
