// The collection loop: a few workers share one timetable of the collector table's groups. Each
// group starts after a random part of its interval, then on every tick its collectors run in
// order; each sample is stamped with the agent's address, the tick's second and the interval,
// and handed to the sample queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/task.h"
#include "config/config.h"
#include "funcs/funcs.h"
#include "prom/prom.h"

// Figures about the built-in collection, reported by the statistics route.
struct CollectCounters {
  std::atomic<int64_t> BuiltInProcesNum{0};       // samples produced since start
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms of the latest pass of any group
  std::atomic<int64_t> BuiltInMaxLatency{0};      // largest pass in ms since start
  std::atomic<int64_t> LastUploadTime{0};         // Unix s when the latest non-empty pass was queued
};

// The agent's counters (process-wide).
CollectCounters& BuiltInCounters();

// Health of each collector group's last pass, by group name: its duration in seconds and
// whether every collector of the group succeeded ("agent_collector_duration_seconds",
// "agent_collector_success", label "collector").
prom::GaugeVec& CollectorDurationGauge();
prom::GaugeVec& CollectorSuccessGauge();
// Puts both families into registry (start-up).
Status RegisterCollectorHealth(prom::Registry& registry);

// Puts the stamped samples of one pass on the sample queue, in order, waiting while it is full.
using SampleSink = std::function<void(std::vector<MetricValue>)>;

struct CollectOptions {
  SampleSink sink;  // required
  // Length of one second of the group intervals and of the random start offset (tests make it
  // a few milliseconds; timestamps and frequencies stay in real seconds).
  std::chrono::milliseconds second{1000};
  // Pause before the groups are started.
  std::chrono::milliseconds first_pause{1000};
  CollectCounters* counters = nullptr;  // nullptr: BuiltInCounters()
};

// Groups are collected by this many workers at most (each group on its own ticks, never two
// passes of one group at once): a slow pass (a one-second CPU window, a command, a time-limited
// file-system call) holds one worker while the others keep the remaining groups on time, and
// the agent does not keep a thread per group.
inline constexpr size_t kCollectWorkers = 3;

// Waits first_pause, then starts the collection workers on tasks. When transfer.enabled is
// false logs "[cron][Collect] transfer is disable" and starts nothing. Returns whether the
// groups were started.
bool Collect(TaskGroup& tasks, const std::vector<FuncsAndInterval>& mappers,
             const CollectOptions& opts);

// One pass of a group at the tick whose wall-clock time is tick: calls each collector, counts
// and times the pass, stamps and queues the samples. Returns the number of samples queued;
// all_ok (when given) receives whether every collector succeeded.
size_t CollectPass(const FuncsAndInterval& group, std::chrono::system_clock::time_point tick,
                   const CollectOptions& opts, bool* all_ok = nullptr);

// One group of the running collection as the supervision and the health route see it.
struct GroupProgress {
  std::string name;
  int64_t interval = 0;  // seconds
  // How long the group has been late: it has not finished a pass within one interval after
  // the tick it was due at (so the last one is about two intervals old, or a pass hangs);
  // zero while it keeps its time.
  std::chrono::milliseconds overdue{0};
  bool ran = false;       // a pass has finished
  bool last_ok = true;    // every collector succeeded in the last finished pass
  int64_t last_run = 0;   // Unix s when the last pass finished (0: none yet)
};
// The groups of the collection that Collect started last, in table order; empty while none
// runs (before the start, or with transfer.enabled false).
std::vector<GroupProgress> CollectProgress();

// Records the duration of a pass that began at start (steady clock).
void updateBuildInLatency(std::chrono::steady_clock::time_point start, CollectCounters& c);

// A readable text of samples for the "采集指标打印" line: each sample's set fields.
std::string SamplesText(const std::vector<MetricValue>& samples);
