/*
 * Checks whether an address answers HTTP by reading one response only up to the end of its
 * headers. HttpProbe first tries ParsePlainHttpUrl. When the URL has the plain form and no proxy
 * is set, ProbePlain dials, writes one GET and passes the whole buffer received so far to
 * HttpAnswerStatus after each read, until a final status appears. Any other URL goes to HttpFetch
 * with headers_only set. One deadline, taken at the start, bounds the dial, the write and the
 * reads together.
 */
#include "common/http_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/dial.h"
#include "common/format.h"
#include "common/http_fetch.h"

namespace {

// An answer's headers longer than this are not an answer (libcurl's own limit is 100 KiB).
constexpr size_t kMaxHeaderBytes = 100 << 10;

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::optional<PlainHttpTarget> ParsePlainHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!EqualFold(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  // Every byte must be printable ASCII other than space, so the path and authority can go into the
  // request line and Host header as they are.
  for (char c : url) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);

  PlainHttpTarget t;
  std::string_view host, port = "80";
  // Bracketed IPv6 literal: only hex digits, ':' and '.' may appear, so a zone ('%') is refused.
  // For example "[::1]:8080" gives host "::1", port "8080" and authority "[::1]:8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    for (char c : host) {
      if (!HostChar(c)) return std::nullopt;
    }
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // The port must be all decimal digits in 1-65535. It is stored re-printed, so "080" becomes
  // "80", while authority keeps the text as written.
  unsigned num = 0;
  if (host.empty() || port.empty() ||
      std::from_chars(port.data(), port.data() + port.size(), num).ptr != port.data() + port.size() ||
      num == 0 || num > 65535) {
    return std::nullopt;
  }
  t.host = std::string(host);
  t.port = std::to_string(num);
  t.authority = std::string(authority);
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

Result<std::optional<long>> HttpAnswerStatus(std::string_view buf) {
  for (;;) {
    constexpr std::string_view kVersion = "HTTP/";
    // Only the bytes that have arrived are compared, so "HT" may still be HTTP while "XY" fails at
    // once.
    const size_t n = std::min(buf.size(), kVersion.size());
    if (buf.substr(0, n) != kVersion.substr(0, n)) return Error(Errc::kOther, "malformed HTTP response");
    size_t end = buf.find("\r\n\r\n");
    size_t skip = 4;
    // A bare "\n\n" ending the headers sooner also counts. skip is the terminator's length, used
    // to step past an interim answer.
    if (size_t lf = buf.find("\n\n"); lf < end) {
      end = lf;
      skip = 2;
    }
    if (end == std::string_view::npos) return std::optional<long>();
    std::string_view line = buf.substr(0, buf.find('\n'));
    auto sp = line.find(' ');
    long code = 0;
    if (sp == std::string_view::npos || line.size() < sp + 4 ||
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code).ptr != line.data() + sp + 4 ||
        code < 100) {
      return Error(Errc::kOther, "malformed HTTP status line");
    }
    if (code >= 200) return std::optional<long>(code);
    // For example, with "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", end is 21 and skip
    // is 4, so 25 bytes are dropped and the next pass reads 200.
    buf.remove_prefix(end + skip);  // an interim answer (1xx): the final one follows
  }
}

namespace {

bool ProxyConfigured() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

Result<long> ProbePlain(const PlainHttpTarget& t, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = DialTcp(t.host, t.port, deadline);
  if (!fd) return fd.error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};

  std::string req = Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                            t.path, t.authority);
  size_t sent = 0;
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Waits to write until the whole request is out, then waits to read. The time left to the
    // shared deadline is the poll limit, so a poll with nothing ready means the time is up.
    pollfd p{*fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Error(Errc::kTimeout, "no answer in time");
    if (n < 0) return Error(Errc::kIo, Sprintf("poll: %s", std::strerror(errno)));
    if (sent < req.size()) {
      // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE that would end the
      // process.
      ssize_t w = ::send(*fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) return Error(Errc::kIo, Sprintf("write: %s", std::strerror(errno)));
      sent += static_cast<size_t>(w);
      continue;
    }
    ssize_t r = ::recv(*fd, chunk, sizeof chunk, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return Error(Errc::kIo, Sprintf("read: %s", std::strerror(errno)));
    if (r == 0) return Error(Errc::kOther, "connection closed before an answer");
    buf.append(chunk, static_cast<size_t>(r));
    auto status = HttpAnswerStatus(buf);
    if (!status) return status.error();
    if (*status) return **status;
    if (buf.size() > kMaxHeaderBytes) return Error(Errc::kOther, "answer headers too long");
  }
}

}  // namespace

Result<long> HttpProbe(const std::string& url, std::chrono::milliseconds timeout) {
  auto plain = ParsePlainHttpUrl(url);
  if (!plain || ProxyConfigured()) {
    FetchOptions opts;
    opts.timeout = timeout;
    opts.headers_only = true;
    auto r = HttpFetch(url, opts);
    if (!r) return r.error();
    return r->status;
  }
  auto r = ProbePlain(*plain, timeout);
  // Errors from the socket path keep their code and gain a "Get "url": " prefix. The helper's
  // errors are returned as they come.
  if (!r) return Error(r.error().code, Sprintf("Get \"%s\": %s", url, r.error().text));
  return r;
}
