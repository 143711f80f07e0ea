// The alive and version tasks: the two periodic heartbeat calls (grpc/heartbeat.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

// The alive count is reset to 0 once it exceeds this (a year of 60 s periods).
inline constexpr int64_t kAliveCountLimit = 518399;

struct AliveTaskOptions {
  // 0: heartbeat.alive_interval seconds (60 s when not above 0).
  std::chrono::milliseconds period{0};
  int64_t start_count = 0;
};

// The period of the alive task for a heartbeat.alive_interval value.
std::chrono::milliseconds AlivePeriod(int64_t alive_interval_seconds);

// Sends an alive signal per tick with counts 1, 2, 3, ... until stopped: the first after a
// random offset in [0, period), then every period ± 10 %.
void UpdateHeartbeatAlive(std::stop_token stop, AliveTaskOptions opts = {});

struct VersionTaskOptions {
  // The bound of the back-off: the first report comes after a random pause in [0, tick); after
  // the n-th failure in a row the next one after a pause uniform in
  // [0, min(max_backoff, tick * 2^(n-1))].
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds pause_after_success{600 * 1000};
  int successes = 3;
  std::chrono::milliseconds max_backoff{60 * 1000};
};

// Reports the agent version, retrying with the back-off until it succeeds, pauses, and ends
// after the given number of successes. Returns false when stopped first.
bool ReportVersionTask(std::stop_token stop, const std::string& version,
                       VersionTaskOptions opts = {});

// Starts the version and alive tasks on AgentTasks() (start-up).
void StartHeartbeatTasks(const std::string& version);
