// The agent's own metrics: its CPU and memory and its updater's (AgentMetrics), whether the
// plugin download address answers (AgentAddrResolution), retried sends (AgentRetry) and the
// size of the disk spool (FilledDataMetrics). Samples carry no tags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"

// Retried sends to the transfer service and to the gray transfer service since start,
// incremented by the batch sender and the spool replay (declared for them in grpc/stats.h).
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// True when an HTTP GET of url gets an answer (any status) within 5 s; reading stops after the
// status line and headers.
bool CheckAddr(const std::string& url);

// Apparent size in bytes of everything below dir (dir itself, files, subdirectories, symbolic
// links not followed), as "du -b" totals it.
Result<uint64_t> DirApparentSize(const std::string& dir);

CollectorResult AgentMetrics(const std::string& update_pattern);
CollectorResult AgentMetrics();
CollectorResult AgentAddrResolution(const std::string& url);
CollectorResult AgentAddrResolution();
CollectorResult AgentRetry();
CollectorResult FilledDataMetrics(const std::string& datadir);
CollectorResult FilledDataMetrics();
