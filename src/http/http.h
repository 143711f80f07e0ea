// The local HTTP API: the route table and the listeners started at start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "http/server.h"

namespace http {

// Registers the profiling routes and every route of the local API.
void router(RouteTable& t);

// Registers the bare-metal listener's routes (no profiling routes there).
void router4BareMetal(RouteTable& t);

// The addresses the local API listens on: ip:port and 127.0.0.1:port, or one of them when it
// covers the other (ip 127.0.0.1 or localhost: loopback only; empty or 0.0.0.0: every address).
std::vector<std::string> LocalApiAddresses(const std::string& ip, int64_t port);

// The running local API: its route table and its listeners.
struct LocalApi {
  RouteTable routes;
  std::unique_ptr<HttpServer> server;
  std::vector<std::string> addresses;
};

// Builds the route table and opens the listeners of cfg's ip and http.listen_port.
Result<std::unique_ptr<LocalApi>> OpenLocalApi(const GlobalConfig& cfg,
                                               const ServerLimits& limits = {});

}  // namespace http

// Start-up step: with http.enabled, opens the local API (logging the listening line on the
// standard-error log) and returns; the server runs on its own threads until the process
// ends. A listener that cannot be opened ends the process with status 1.
void StartHttp();
