#include "http/http.h"

#include <cstdlib>

#include "http/info_routes.h"
#include "http/pprof_routes.h"
#include "http/push_routes.h"
#include "log/log.h"

namespace http {

void router(RouteTable& t) {
  AddPprofRoutes(t);
  AddInfoRoutes(t);
  AddPushRoutes(t);
}

std::vector<std::string> LocalApiAddresses(const std::string& ip, int64_t port) {
  std::string p = std::to_string(port);
  if (ip == "127.0.0.1" || ip == "localhost") return {"127.0.0.1:" + p};
  if (ip.empty() || ip == "0.0.0.0") return {"0.0.0.0:" + p};
  return {ip + ":" + p, "127.0.0.1:" + p};
}

Result<std::unique_ptr<LocalApi>> OpenLocalApi(const GlobalConfig& cfg,
                                               const ServerLimits& limits) {
  auto api = std::make_unique<LocalApi>();
  api->routes = RouteTable([] { return Config()->ip.Get(); });
  router(api->routes);
  api->addresses = LocalApiAddresses(cfg.ip.Get(), cfg.http.listen_port);
  ListenerOptions opts;
  opts.addresses = api->addresses;
  opts.routes = &api->routes;
  opts.limits = limits;
  auto server = HttpServer::Start(opts);
  if (!server) return server.error();
  api->server = std::move(*server);
  return api;
}

}  // namespace http

void StartHttp() {
  auto cfg = Config();
  if (!cfg->http.enabled) return;
  auto api = http::OpenLocalApi(*cfg);
  if (!api) {
    LOGPRINTLN("[ERROR][http][StartHttp] " + api.error().text);
    FlushLogs(std::chrono::milliseconds(500));
    std::_Exit(1);
  }
  std::string line = "[INFO][http][StartHttp] http listening";
  for (const auto& a : (*api)->addresses) line += " " + a;
  LOGPRINTLN(line);
  // Serves until the process ends.
  static std::unique_ptr<http::LocalApi> running;
  running = std::move(*api);
}
