// The Prometheus exposition of the agent (GET /api/metrics): the registry of exported gauges,
// the standard process metrics and the route's own request metrics, negotiated by the
// request's Accept and Accept-Encoding headers.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"
#include "prom/prom.h"

struct Exposition {
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  std::string body;
};

// Registers, in this order, the exported collector gauges (the memory gauges come later, from
// the memory collector's first run), transfer_connections_create and
// heartbeat_connections_create, the standard process metrics of the agent process read through
// host, and the route's request metrics (http_requests_total, http_request_duration_seconds,
// http_request_size_bytes, http_response_size_bytes; constant label handler="prometheus").
// Run once at start-up, before serving; an error (a name registered twice) is a programming
// fault that must stop the agent.
Status RegisterMetrics(prom::Registry& registry, const HostPaths& host);
// The same on the agent's registry and host paths.
Status RegisterMetrics();

// The answer to a scrape: the text format 0.0.4 unless Accept asks for the delimited
// protocol-buffer format, gzip-compressed when Accept-Encoding accepts gzip.
Exposition RenderMetrics(std::string_view accept, std::string_view accept_encoding);
Exposition RenderMetrics(const prom::Registry& registry, std::string_view accept,
                         std::string_view accept_encoding);

// Records one answered /api/metrics request: status code, method, duration in seconds, request
// and response sizes in bytes (the response as sent, after compression).
void ObserveMetricsRequest(int code, std::string_view method, double seconds, double req_bytes,
                           double resp_bytes);
