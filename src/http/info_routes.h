// The inspection, reload and debugging routes of the local API: the route index, version,
// configuration, metric catalogue, collector caches, statistics, metrics, reload and the two
// debugging knobs.
#pragma once

#include <string>

#include "http/server.h"

namespace http {

// GET /api: the twelve routes with their descriptions, keys in byte order.
std::string RouteIndexJson();
// GET /api/version.
std::string VersionJson();
// GET /api/cache?type=disk and ?type=proc.
std::string DiskCacheJson();
std::string ProcCacheJson();
// GET /api/metrics: the Prometheus exposition negotiated by Accept and Accept-Encoding; the
// answer is recorded in the route's own request metrics. (/api/stats answers StatsJson() of
// http/stats.h.)
void MetricsAnswer(const Request& req, Response& resp);

void AddInfoRoutes(RouteTable& t);

}  // namespace http
