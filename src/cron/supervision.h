// Supervision by the service manager: READY=1 and STOPPING=1 are sent by the start-up and the
// stop; this task sends a STATUS= line whenever the agent's transfer state changes and, when
// the manager set a watchdog, WATCHDOG=1 every half period, but only while the collection
// workers and the batch consumer make progress: a hung agent is then restarted by the manager
// instead of looking alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sd_notify.h"
#include "common/task.h"
#include "cron/collect.h"

// A consumer busy with one sample for longer than this (a send with its three attempts and
// pauses on both paths, behind a send of the batch timer, stays far below) counts as hung.
inline constexpr std::chrono::milliseconds kConsumerStallLimit{std::chrono::minutes(5)};

struct SupervisionOptions {
  // How often the status line is computed.
  std::chrono::milliseconds status_period{1000};
  std::chrono::milliseconds consumer_limit = kConsumerStallLimit;
  // The sources; unset: the running agent's (CollectProgress, the sample queue's consumer,
  // AgentStatusLine).
  std::function<std::vector<GroupProgress>()> groups;
  std::function<std::chrono::milliseconds()> consumer_busy;
  std::function<std::string()> status;
};

// Why the agent makes no progress: the collector groups that are overdue and a consumer busy
// beyond limit, as one text; "" when it does.
std::string StallReason(const std::vector<GroupProgress>& groups,
                        std::chrono::milliseconds consumer_busy, std::chrono::milliseconds limit);

// The running agent's transfer state in one line for STATUS=: "running", "running; the spool
// holds batches for replay", "upstream unreachable since <time>: batches go to the spool" (or
// "are dropped" without a spool), "back-off for <n> s after failed sends: ...". The line changes
// with the state only.
std::string AgentStatusLine();

// Starts the supervision task on tasks (after READY=1 was sent).
void StartSupervision(TaskGroup& tasks, std::shared_ptr<const SdNotifier> notifier,
                      SupervisionOptions opts = {});
