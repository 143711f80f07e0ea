// The history tasks: the refreshes that keep the readings from which collectors compute rates
// (interfaces, processes, common processes, CPU and disks) and the kernel-log watcher.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/task.h"

// The refresh steps; each defaults to the agent's own.
struct HistoryHooks {
  std::function<void()> update_if_stats;              // UpdateIfStats
  std::function<void()> update_process_stat;          // UpdateProcessStat
  std::function<void()> update_common_process_stat;   // UpdateCommonProcessStat
  std::function<void(std::stop_token, std::string)> collect_kernel_log;  // CollectKernelLog
  std::function<void()> update_cpu_stat;              // UpdateCpuStat
  std::function<void()> update_disk_stats;            // UpdateDiskStats

  static HistoryHooks Agent();
};

struct HistoryOptions {
  // Length of one second of every pause (tests make it a few milliseconds).
  std::chrono::milliseconds second{1000};
};

// Starts the five history tasks on tasks and returns:
//  - interfaces: refresh, then sleep interval.net s (60 written back when it is 0 or less);
//  - processes: refresh, then sleep interval.agent s (10 written back when 0 or less);
//  - common processes: refresh, then sleep transfer.interval / 2 s (60 written back when 0 or
//    less; at least 1 s);
//  - the kernel-log watcher with log.logdir;
//  - CPU then disk refresh, then sleep 1 s.
// Pauses are read from the configuration before every pause, so a reload changes them.
void InitDataHistory(TaskGroup& tasks, HistoryHooks hooks = HistoryHooks::Agent(),
                     HistoryOptions opts = {});
