// The heartbeat-server client: four calls over the heartbeat pool (always to the instance the
// hash ring assigns to this agent). Each sends a new session id, waits at most
// heartbeat.timeout seconds and logs its request and answer (grpc/heartbeat_types.h has the
// answers and their JSON forms). On any error the result holds the error, already logged here.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "grpc/heartbeat_types.h"

// The plugins and watch lists of the agent at ip.
Result<MonitorItemsAnswer> MinePlugins(const std::string& ip);
// The alive signal number `count` of ip, stamped with the current time.
Result<HeartbeatAliveAnswer> MineHeartbeatAlive(int64_t count, const std::string& ip);
// The kernel-log rules for ip.
Result<KernelLogConfAnswer> MineKernelLogKeywords(const std::string& ip);
// Reports that ip runs this agent version.
Status ReportVersion(const std::string& ip, const std::string& version);
