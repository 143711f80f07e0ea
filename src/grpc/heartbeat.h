// The heartbeat-server client: four calls over the heartbeat pool (always to the instance the
// hash ring assigns to this agent), and the alive and version tasks that drive two of them.
// Responses are the protocol messages (include "proto/talvex.pb.h" to read them). On any error
// the result holds the error, already logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace talvex {
class MonitorItemsResponse;
class HeartbeatAliveResponse;
class KernelLogConfResponse;
}  // namespace talvex

Result<talvex::MonitorItemsResponse> MinePlugins(const std::string& ip);
Result<talvex::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);
Result<talvex::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);
Status ReportVersion(const std::string& ip, const std::string& version);

// The alive count is reset to 0 once it exceeds this (a year of 60 s periods).
inline constexpr int64_t kAliveCountLimit = 518399;

struct AliveTaskOptions {
  // 0: heartbeat.alive_interval seconds (60 s when not above 0).
  std::chrono::milliseconds period{0};
  int64_t start_count = 0;
};

// The period of the alive task for a heartbeat.alive_interval value.
std::chrono::milliseconds AlivePeriod(int64_t alive_interval_seconds);

// Sends an alive signal every period with counts 1, 2, 3, ... until stopped.
void UpdateHeartbeatAlive(std::stop_token stop, AliveTaskOptions opts = {});

struct VersionTaskOptions {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds pause_after_success{600 * 1000};
  int successes = 3;
};

// Reports the agent version every tick until it succeeds, pauses, and ends after the given
// number of successes. Returns false when stopped first.
bool ReportVersionTask(std::stop_token stop, const std::string& version,
                       VersionTaskOptions opts = {});

// Starts the version and alive tasks on AgentTasks() (start-up).
void StartHeartbeatTasks(const std::string& version);
