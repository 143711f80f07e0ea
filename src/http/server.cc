/*
 * Serves HTTP on civetweb and routes each request to its handler. OnRequest copies the
 * connection's request line, headers and a body reader into a Request and takes the body's memory
 * from the shared budget. Serve then runs RouteTable::Dispatch, which resolves the route, applies
 * the local-caller and bearer-token checks and calls the handler. WriteResponse sends the answer,
 * and Start configures and opens the listeners.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/format.h"
#include "common/json_read.h"
#include "log/log.h"
#include "log/rate_limit.h"

namespace http {
namespace {

// How much of a refused body goes to the log: the first bytes read for an oversized announced
// length, or the head of the collected body.
constexpr size_t kLoggedBodyBytes = 512;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reason phrases for the statuses this server answers; any other code is sent with the word
// Status.
const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Text for an HTML attribute or element: & < > " ' as character references.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void LogRefusedBody(const Request& req, std::string_view head, const std::string& length) {
  WARNF("[http][%s] request body too large (%s bytes, limit %d), refused; first bytes: %s",
        QuoteForLog(req.path, 256), length, req.max_body, QuoteForLog(head, kLoggedBodyBytes));
}

}  // namespace

// Plus becomes a space, and %XY becomes a byte only when two hex digits follow; anything else is
// copied unchanged. Example: "a%2Bb+c%zz" gives "a+b c%zz".
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first header whose name matches without regard to case. An absent header and an
// empty one both give an empty view, so presence must be asked of HasHeader.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// Pairs are split at & or ;, empty pairs are skipped, and each key is unescaped before comparison;
// the first match wins. Example: query "a=1;b=x%20y" with key b gives "x y". A bare key or a
// missing one gives an empty string.
std::string Request::Query(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find_first_of("&;");
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    if (QueryUnescape(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(part.substr(eq + 1));
  }
  return {};
}

// The text and the read position are shared by the reader's copies, so every copy continues where
// the last read stopped.
void Request::SetBody(std::string body) {
  auto data = std::make_shared<std::string>(std::move(body));
  auto pos = std::make_shared<size_t>(0);
  content_length = static_cast<int64_t>(data->size());
  body_ = [data, pos](char* buf, size_t len) -> long {
    size_t n = std::min(len, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, n);
    *pos += n;
    return static_cast<long>(n);
  };
}

Result<std::string> Request::ReadBody() const {
  body_read_ = true;
  std::string out;
  if (!body_) return out;
  char buf[16384];
  // An announced length over max_body is refused after reading only kLoggedBodyBytes for the log;
  // the rest stays unread.
  if (content_length > static_cast<int64_t>(max_body)) {
    long n = body_(buf, kLoggedBodyBytes);
    LogRefusedBody(*this, std::string_view(buf, n > 0 ? n : 0), std::to_string(content_length));
    return Error(Errc::kInvalid, std::string(kBodyTooLarge));
  }
  // With room for decoding it in place (jsonr::MakeRoomForInPlaceParse).
  if (content_length > 0) out.reserve(static_cast<size_t>(content_length) + jsonr::kInPlaceRoom);
  for (;;) {
    long n = body_(buf, sizeof(buf));
    if (n < 0) return Error(Errc::kIo, "read request body failed");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A body without a length, or longer than announced, is caught as it grows. The check follows
    // each append, so up to one 16 KiB buffer beyond max_body is read first.
    if (out.size() > max_body) {
      LogRefusedBody(*this, out, "more than " + std::to_string(max_body));
      return Error(Errc::kInvalid, std::string(kBodyTooLarge));
    }
  }
  return out;
}

bool IsLoopbackPeer(std::string_view addr) {
  std::string a(addr);
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

// An absent Host passes. The port is cut off (after the bracket of an IPv6 literal, else after the
// last colon). The name then passes when it is localhost in any case, the configured own address,
// or a loopback address. Example: "localhost:1988" becomes "localhost" and passes.
bool HostAllowed(std::string_view host_header, std::string_view own_ip) {
  if (host_header.empty()) return true;
  std::string_view host = host_header;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (EqualFold(host, "localhost")) return true;
  if (!own_ip.empty() && host == own_ip) return true;
  return IsLoopbackPeer(host);
}

namespace {

// "scheme://authority" of an absolute URL, or "" when text is not one.
std::string_view OriginOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

}  // namespace

bool FromForeignPage(const Request& req) {
  if (req.HasHeader("Origin")) return true;
  if (req.HasHeader("Sec-Fetch-Site")) {
    std::string_view site = req.Header("Sec-Fetch-Site");
    if (!EqualFold(site, "none") && !EqualFold(site, "same-origin")) return true;
  }
  if (req.HasHeader("Referer")) {
    std::string_view host = req.Header("Host");
    if (host.empty() ||
        !EqualFold(OriginOf(req.Header("Referer")), "http://" + std::string(host))) {
      return true;
    }
  }
  return false;
}

// The scheme word is matched without regard to case. Spaces before the token and spaces or tabs
// after it are dropped. An empty configured token never matches.
bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || authorization.size() < kScheme.size() ||
      !EqualFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  // Every byte of the longer text is looked at, whatever the first difference.
  size_t n = std::max(given.size(), token.size());
  // Unequal lengths start the difference at 1, since the zero padding of the shorter text alone
  // could not tell "ab" from "ab" followed by a NUL byte.
  unsigned diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

bool LocalAllowed(const Request& req, std::string_view own_ip) {
  if (!IsLoopbackPeer(req.remote_addr)) return false;
  if (FromForeignPage(req)) return false;
  return HostAllowed(req.Header("Host"), own_ip);
}

void RouteTable::Add(std::string method, std::string path, Access access, Handler h) {
  routes_[{std::move(method), std::move(path)}] = Route{access, std::move(h)};
}

bool RouteTable::Has(const std::string& method, const std::string& path) const {
  return routes_.count({method, path}) > 0;
}

void RouteTable::Dispatch(const Request& req, Response& resp) const {
  auto it = routes_.find({req.method, req.path});
  if (it == routes_.end()) {
    // An unknown path is tried with its trailing slash toggled, for the same method; a lone "/" is
    // not trimmed. Example: GET /api/push/ with /api/push registered gets a 301 to /api/push, with
    // the query kept.
    std::string other;
    if (req.path.size() > 1 && req.path.back() == '/') {
      other = req.path.substr(0, req.path.size() - 1);
    } else {
      other = req.path + "/";
    }
    if (Has(req.method, other)) {
      std::string location = other + (req.query.empty() ? "" : "?" + req.query);
      resp.headers.emplace_back("Location", location);
      if (req.method == "GET") {
        resp.status = 301;
        resp.content_type = "text/html; charset=utf-8";
        resp.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      } else {
        // Other methods get 307, which keeps the method and body on the retry, with no body of its
        // own.
        resp.status = 307;
        resp.content_type.clear();
        resp.body.clear();
      }
      return;
    }
    resp.Text(404, "404 page not found");
    return;
  }
  const Access access = it->second.access;
  // Every route but an open one answers local callers only; control routes also need the bearer
  // token below.
  if (access != Access::kOpen && !LocalAllowed(req, own_ip_ ? own_ip_() : std::string())) {
    // Each refusal kind has its own limiter, keyed here by peer and path and below by peer alone,
    // so repeated refusals do not flood the log.
    static LogLimiter limiter;
    if (auto held = limiter.Allow(req.remote_addr + " " + req.path)) {
      WARNF("[http][router] %s %s from %s refused: local and control routes answer local callers "
            "only, never a page of another origin%s",
            req.method, QuoteForLog(req.path, 256), req.remote_addr, RepeatNote(*held));
    }
    resp.Text(403, "403 forbidden: control routes answer local callers only");
    return;
  }
  if (access == Access::kControl && !BearerTokenMatches(req.Header("Authorization"), token_)) {
    static LogLimiter limiter;
    if (auto held = limiter.Allow(req.remote_addr)) {
      WARNF("[http][router] %s %s from %s refused: missing or wrong bearer token%s", req.method,
            QuoteForLog(req.path, 256), req.remote_addr, RepeatNote(*held));
    }
    resp.headers.emplace_back("WWW-Authenticate", "Bearer");
    resp.Text(401, "401 unauthorized: control routes need \"Authorization: Bearer <token>\" "
                   "with the token of http.auth_token_file");
    return;
  }
  it->second.handler(req, resp);
}

// Any exception escaping routing or a handler becomes a bare 500. The response is reset, dropping
// headers and body set before the throw. The message goes straight to standard error, with a
// backtrace for std::exception.
void HttpServer::Serve(const RouteTable& routes, const Request& req, Response& resp) {
  try {
    routes.Dispatch(req, resp);
  } catch (const std::exception& e) {
    std::string msg = Sprintf("[http][Recovery] panic recovered: %s %s: %s\n", req.method,
                              req.path, e.what());
    (void)!::write(2, msg.data(), msg.size());
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
    resp = Response();
    resp.status = 500;
    resp.content_type.clear();
  } catch (...) {
    std::string msg = Sprintf("[http][Recovery] panic recovered: %s %s: unknown fault\n",
                              req.method, req.path);
    (void)!::write(2, msg.data(), msg.size());
    resp = Response();
    resp.status = 500;
    resp.content_type.clear();
  }
}

namespace {

// The head always carries Content-Length, zero included, so a kept-alive client knows where the
// answer ends.
void WriteResponse(mg_connection* conn, const Response& resp) {
  std::string head = Sprintf("HTTP/1.1 %d %s\r\n", resp.status, StatusText(resp.status));
  if (!resp.content_type.empty()) head += "Content-Type: " + resp.content_type + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (resp.close) head += "Connection: close\r\n";
  head += "\r\n";
  // One write (one segment for small answers); a client that went away is not written to again.
  head += resp.body;
  mg_write(conn, head.data(), head.size());
}

int QuietLog(const mg_connection*, const char* message) {
  DEBUGF("[http][server] %s", message);
  return 1;
}

}  // namespace

int HttpServer::OnRequest(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  auto* self = static_cast<HttpServer*>(ri->user_data);
  Request req;
  req.method = ri->request_method ? ri->request_method : "";
  req.path = ri->local_uri_raw ? ri->local_uri_raw : (ri->local_uri ? ri->local_uri : "");
  req.query = ri->query_string ? ri->query_string : "";
  req.remote_addr = ri->remote_addr;
  req.content_length = ri->content_length;
  req.max_body = self->opts_.limits.max_body;
  for (int i = 0; i < ri->num_headers; ++i) {
    req.headers.emplace_back(ri->http_headers[i].name, ri->http_headers[i].value);
  }
  bool refused = false;
  bool drained = false;
  // drained records that the reader hit the end of the body, which decides below whether the
  // connection can be kept alive.
  req.SetBodySource([conn, &drained](char* buf, size_t len) -> long {
    int n = mg_read(conn, buf, len);
    if (n == 0) drained = true;
    return n;
  });
  // The body's bytes are taken from the budget before anyone reads it.
  const ServerLimits& limits = self->opts_.limits;
  size_t body_bytes = 0;
  // Example with max_body 32 MiB: Content-Length 4096 takes 4096 bytes plus its allowance. A
  // length over max_body takes nothing, since ReadBody refuses it after a few bytes. A chunked
  // body without a length takes max_body, since its size is unknown.
  if (req.content_length > 0) {
    if (static_cast<size_t>(req.content_length) <= limits.max_body) body_bytes = req.content_length;
  } else if (req.HasHeader("Transfer-Encoding")) {
    body_bytes = limits.max_body;
  }
  Response resp;
  if (limits.budget) req.memory = std::make_shared<RequestMemory>(limits.budget, limits.max_decoded);
  if (req.memory &&
      !req.memory->TakeBody(body_bytes, std::chrono::milliseconds(limits.budget_wait_ms))) {
    DEBUGF("[http][%s] %d body bytes do not fit the request memory budget now: 503", req.path,
           body_bytes);
    resp.Text(503, std::string(kServerBusy));
  } else {
    Serve(*self->opts_.routes, req, resp);
  }
  // A 503 tells the client to retry after a second, unless the handler set its own Retry-After.
  if (resp.status == 503) {
    bool has = false;
    for (const auto& h : resp.headers) has = has || EqualFold(h.first, "Retry-After");
    if (!has) resp.headers.emplace_back("Retry-After", "1");
  }
  if (resp.status == 413 || resp.status == 503) refused = true;
  // A body left unread (a refused or ignored upload) is not drained: the connection ends.
  bool has_body = req.content_length > 0 || req.HasHeader("Transfer-Encoding");
  // On a kept-alive connection, unread body bytes would otherwise be parsed as the next request.
  if (refused || (has_body && !drained)) resp.close = true;
  if (resp.close) mg_disable_keep_alive(conn);
  WriteResponse(conn, resp);
  return resp.status;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenerOptions& opts) {
  static std::once_flag init;
  std::call_once(init, [] { mg_init_library(0); });
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->opts_ = opts;
  std::string ports;
  for (const auto& a : opts.addresses) ports += (ports.empty() ? "" : ",") + a;
  std::string threads = std::to_string(opts.limits.threads);
  std::string header = std::to_string(opts.limits.max_header);
  std::string req_to = std::to_string(opts.limits.request_timeout_ms);
  std::string ka_to = std::to_string(opts.limits.keep_alive_timeout_ms);
  // max_request_size bounds the request head, not the body, which ReadBody limits.
  const char* options[] = {"listening_ports", ports.c_str(),
                           "num_threads", threads.c_str(),
                           "max_request_size", header.c_str(),
                           "request_timeout_ms", req_to.c_str(),
                           "keep_alive_timeout_ms", ka_to.c_str(),
                           "enable_keep_alive", "yes",
                           "tcp_nodelay", "1",
                           "enable_auth_domain_check", "no",
                           nullptr};
  mg_callbacks cb{};
  cb.begin_request = &HttpServer::OnRequest;
  cb.log_message = &QuietLog;
  mg_init_data init_data{};
  init_data.callbacks = &cb;
  init_data.user_data = s.get();
  init_data.configuration_options = options;
  char text[256] = {0};
  unsigned code = 0;
  mg_error_data err{};
  err.code = &code;
  err.text = text;
  err.text_buffer_size = sizeof(text);
  s->ctx_ = mg_start2(&init_data, &err);
  if (!s->ctx_) {
    return Error(Errc::kUnavailable,
                 Sprintf("listen tcp %s: %s", ports, text[0] ? text : "cannot open listener"));
  }
  return s;
}

HttpServer::~HttpServer() {
  if (ctx_) mg_stop(ctx_);
}

std::vector<int> HttpServer::Ports() const {
  std::vector<int> out;
  mg_server_port sp[8];
  int n = mg_get_server_ports(ctx_, 8, sp);
  for (int i = 0; i < n; ++i) out.push_back(sp[i].port);
  return out;
}

}  // namespace http
