/*
 * Builds and starts the agent's two HTTP listeners. OpenLocalApi loads or creates the auth token,
 * fills a route table, picks listen addresses from ip and port, and starts the server. It returns
 * all three in one LocalApi, whose route table the server is given by pointer. StartHttp opens the
 * local API, ends the process if that fails, and keeps the result in a static. It then tries the
 * optional bare-metal listener, whose failure is only logged.
 */
#include "http/http.h"

#include <cstdlib>

#include "config/auth_token.h"
#include "http/answer.h"
#include "http/baremetal.h"
#include "http/info_routes.h"
#include "http/metrics.h"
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
  const std::string token_path = ::AuthTokenPath(cfg, ConfigFile());
  auto token = ::LoadOrCreateAuthToken(token_path);
  // The setting's name is prefixed to the error so that the log line points at what to change.
  if (!token) return Error(token.error().code, "http.auth_token_file: " + token.error().text);
  // The table gets a function that reads ip on each call, not a copy of the value.
  api->routes = RouteTable([] { return Config()->ip.Get(); }, std::move(*token));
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

void router4BareMetal(RouteTable& t) {
  for (const BareMetalRoute& r : BareMetalRoutes()) {
    // Each handler is wrapped by AnswerRoute, which reads the body before the handler runs.
    t.Add(r.method, r.path, Access::kOpen, AnswerRoute(r.handler));
  }
}

}  // namespace http

void StartHttp() {
  auto cfg = Config();
  if (!cfg->http.enabled) return;
  auto api = http::OpenLocalApi(*cfg);
  if (!api) {
    LOGPRINTLN("[ERROR][http][StartHttp] " + api.error().text);
    // _Exit skips destructors and exit handlers, so the log is flushed first.
    FlushLogs(std::chrono::milliseconds(500));
    std::_Exit(1);
  }
  std::string line = "[INFO][http][StartHttp] http listening";
  for (const auto& a : (*api)->addresses) line += " " + a;
  LOGPRINTLN(line);
  // Serves until the process ends.
  static std::unique_ptr<http::LocalApi> running;
  // A function-local static keeps the listener alive after StartHttp returns.
  running = std::move(*api);

  // The bare-metal listener exists only on a gateway, whose interfaces carry
  // http.baremetal_ip; elsewhere the attempt fails, is logged, and nothing else changes.
  std::string bare = BareMetalListenAddress(*cfg);
  if (bare.empty()) return;
  // These are statics too, because the server holds a pointer to bare_routes and both must live as
  // long as the process.
  static http::RouteTable bare_routes;
  static std::unique_ptr<http::HttpServer> bare_server;
  http::router4BareMetal(bare_routes);
  http::ListenerOptions opts;
  opts.addresses = {bare};
  opts.routes = &bare_routes;
  auto server = http::HttpServer::Start(opts);
  if (!server) {
    ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", bare,
           server.error().text);
    ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s",
           cfg->ip.Get() + ":" + std::to_string(cfg->http.listen_port), server.error().text);
    // A failed bare-metal listener leaves the local API running.
    return;
  }
  LOGPRINTLN("[INFO][http][StartHttp] bare-metal listening " + bare);
  bare_server = std::move(*server);
}
