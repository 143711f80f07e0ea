// The local HTTP API's server layer over civetweb: requests and answers as plain values, the
// route table with exact method + path matching, trailing-slash redirects and 404, the caller
// rules of local and control routes, the fault catcher, and listeners with size, time and
// worker limits.
//
// One HttpServer is one listening context: a list of addresses served by one route table.
// The local API and the bare-metal listener are two HttpServers built by the same code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request_memory.h"

struct mg_context;
struct mg_connection;

namespace http {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kServerBusy = "server busy, try again later";

// One request as the handlers see it. The body is read on demand, through the size limit.
class Request {
 public:
  using BodySource = std::function<long(char* buf, size_t len)>;  // <0 error, 0 end

  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // raw query text after '?'
  std::string remote_addr;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t content_length = -1;  // -1: not given (chunked or none)
  size_t max_body = 32u << 20;
  // Its share of the memory budget of bodies (taken before the handler runs) and of what their
  // decoding keeps; null: no budget.
  std::shared_ptr<RequestMemory> memory;

  // The first value of header name (case-insensitive), or "" (absent).
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of query parameter key, decoded; "" when absent.
  std::string Query(std::string_view key) const;

  // Reads the whole body. A body beyond max_body is an error whose text is kBodyTooLarge
  // (code kInvalid); the refused body is logged with at most 512 bytes of it and its length.
  // A transport failure is an error of code kIo.
  Result<std::string> ReadBody() const;
  void SetBodySource(BodySource src) { body_ = std::move(src); }
  void SetBody(std::string body);  // tests and fuzzing: the body as a string

 private:
  BodySource body_;
  mutable bool body_read_ = false;
};

struct Response {
  int status = 200;
  std::string content_type{kTextType};
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool close = false;  // end the connection after this answer

  void Text(int code, std::string text) {
    status = code;
    content_type = kTextType;
    body = std::move(text);
  }
  void Json(int code, std::string json) {
    status = code;
    content_type = kJsonType;
    body = std::move(json);
  }
};

// Who may call a route.
enum class Access {
  kOpen,     // anyone who reaches the listener
  kLocal,    // loopback peers, Host loopback or the agent's ip, never a page of another origin
  kControl,  // local, plus "Authorization: Bearer <token>" with the token of the token file
};

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackPeer(std::string_view addr);
// The Host header's host part is a loopback address, "localhost", or own_ip; an absent Host
// (HTTP/1.0) passes.
bool HostAllowed(std::string_view host_header, std::string_view own_ip);
// The request's "Authorization: Bearer <token>" equals token, compared in constant time. An
// empty token matches nothing.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);
// True when a browser sent the request for a page of another origin (or could have): an
// Origin header, a Sec-Fetch-Site other than "none" or "same-origin", or a Referer whose origin
// is not http://<Host>. curl and the agent's own -u mode send none of these.
bool FromForeignPage(const Request& req);
// The caller rule of local routes (and the first half of control routes); own_ip is the
// agent's configured address.
bool LocalAllowed(const Request& req, std::string_view own_ip);

using Handler = std::function<void(const Request&, Response&)>;

// Exact method + path routes. Unknown paths and wrong methods answer 404 "404 page not found";
// a path that differs from a route of the same method only by a trailing slash is redirected
// (301 for GET, 307 otherwise).
class RouteTable {
 public:
  // own_ip gives the agent's address for the Host check of local routes; token is the secret
  // of control routes (empty: every control request is refused).
  explicit RouteTable(std::function<std::string()> own_ip = {}, std::string token = {})
      : own_ip_(std::move(own_ip)), token_(std::move(token)) {}
  void Add(std::string method, std::string path, Access access, Handler h);
  // Answers one request (the fault catcher is the server's, around this call).
  void Dispatch(const Request& req, Response& resp) const;
  bool Has(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    Access access;
    Handler handler;
  };
  std::function<std::string()> own_ip_;
  std::string token_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
};

struct ServerLimits {
  size_t max_header = 64u << 10;   // request line + headers
  size_t max_body = 32u << 20;     // also for chunked bodies
  // Bodies and their decoded forms held at once by every worker sharing the budget; a request
  // that cannot take its body's share (RequestMemory::TakeBody) within budget_wait_ms is
  // answered 503 with Retry-After (a chunked body counts as max_body). One decoding keeps at
  // most max_decoded beyond its body: the texts of a largest body, and the records.
  std::shared_ptr<MemoryBudget> budget = SharedRequestBudget();
  size_t max_decoded = 33u << 20;
  int budget_wait_ms = 10000;
  int request_timeout_ms = 15000;  // reading a request, writing an answer
  int keep_alive_timeout_ms = 10000;  // idle kept-alive connection
  int threads = 16;                // worker threads (one per open connection)
};

struct ListenerOptions {
  std::vector<std::string> addresses;  // "ip:port"; port 0 picks a free one
  const RouteTable* routes = nullptr;  // must outlive the server
  ServerLimits limits;
};

class HttpServer {
 public:
  // Opens every address and starts serving; a port that is taken is an error (no
  // SO_REUSEPORT).
  static Result<std::unique_ptr<HttpServer>> Start(const ListenerOptions& opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The ports actually bound, in the order of the addresses.
  std::vector<int> Ports() const;

  // Runs one request through the limits, the route table and the fault catcher (the
  // civetweb callback; public for tests of the fault catcher).
  static void Serve(const RouteTable& routes, const Request& req, Response& resp);

 private:
  HttpServer() = default;
  static int OnRequest(::mg_connection* conn);
  mg_context* ctx_ = nullptr;
  ListenerOptions opts_;
};

// Percent-decoding of a query component ('+' is a blank).
std::string QueryUnescape(std::string_view s);

}  // namespace http
