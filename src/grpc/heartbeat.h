// The heartbeat-server client: four calls over the heartbeat pool (always to the instance the
// hash ring assigns to this agent).
// Responses are the protocol messages (include "proto/talvex.pb.h" to read them). On any error
// the result holds the error, already logged here.
#pragma once

#include <cstdint>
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
