// The bare-metal listener's routes: on a gateway host, mini hosts behind it push samples, send
// their alive signal and fetch their process/port watch lists and kernel-log rules through the
// agent, which forwards each request upstream under a name derived from its own `ip`
// (`ip`-minihost for batches, `ip`-mini for the heartbeat calls, "minihost" for the kernel-log
// rules) and answers with a JSON result code.
//
// Each route is a plain request -> answer function; the HTTP server routes to them through
// BareMetalRoutes() on the listener at BareMetalListenAddress().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "define/metric_value.h"
#include "grpc/heartbeat_types.h"
#include "http/answer.h"

// The bare-metal routes take the request -> answer form of every upload route.
using BareMetalRequest = AnswerRequest;
using BareMetalHandler = AnswerHandler;

struct BareMetalRoute {
  const char* method;
  const char* path;
  BareMetalHandler handler;
};

// GET /host, POST /upload, /heartbeat, /process, /klog (the profiling routes are not served
// on this listener).
const std::vector<BareMetalRoute>& BareMetalRoutes();

// "<http.baremetal_ip>:<http.listen_port>" ("[v6]:port" for an IPv6 address), or "" when the
// listener is off: http.enabled false or http.baremetal_ip empty.
std::string BareMetalListenAddress(const GlobalConfig& cfg);

// GET /host: 200, the gateway's `ip` as a JSON string.
HttpAnswer BareMetalHost(const BareMetalRequest& req);
// POST /upload: a batch relayed upstream under `ip`-minihost.
HttpAnswer Upload4MiniHost(const BareMetalRequest& req);
// POST /heartbeat: the mini host's alive signal under `ip`-mini.
HttpAnswer Heartbeat4MiniHost(const BareMetalRequest& req);
// POST /process: the watch lists for `ip`-mini.
HttpAnswer ProcessCollectTask4MiniHost(const BareMetalRequest& req);
// POST /klog: the kernel-log rules for "minihost" (the body is ignored).
HttpAnswer KLogConfMiniHost(const BareMetalRequest& req);

// Request decoders (pure). An alive request ({"Ip","SessionId","TimeStamp","Count"}; JSON null
// reads as an empty object) -> its count.
Result<int64_t> DecodeMiniHeartbeat(std::string_view body);
// An agent-heartbeat record ({"Ip","SessionId","AgentVersion"}, strings), checked for form.
Status DecodeMiniAgentHeartbeat(std::string_view body);

// Answer bodies (pure): the /process and /klog answers for a heartbeat server's answer.
std::string ProcessAnswerJson(const MonitorItemsAnswer& r);
std::string KLogAnswerJson(const KernelLogConfAnswer& r);
