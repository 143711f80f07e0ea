// CheckAddr without an HTTP library in the agent: a plain HTTP/1.1 GET over a socket that stops
// reading once the status line and headers arrived.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "funcs/agent.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Url {
  std::string scheme, host, port, target;
};

// "http://host[:port][/path]"; false for anything else.
bool ParseUrl(const std::string& url, Url& u) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  u.scheme = url.substr(0, sep);
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") return false;
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (size_t at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    u.host = hostport.substr(1, close - 1);
    u.port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "";
  } else {
    size_t colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    u.port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return !u.host.empty();
}

int RemainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// A connected socket to host:port before deadline, or -1.
int Dial(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, RemainingMs(deadline)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

const char* ProxyFor(const Url& u) {
  if (u.scheme != "http") return nullptr;
  const char* p = std::getenv("http_proxy");
  if (!p || !*p) p = std::getenv("HTTP_PROXY");
  return p && *p ? p : nullptr;
}

}  // namespace

bool CheckAddr(const std::string& url) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  Url u;
  if (!ParseUrl(url, u)) return false;
  if (u.scheme == "https") {
    // No TLS here: a server that accepts the connection answers.
    int fd = Dial(u.host, u.port, deadline);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  Url via = u;
  std::string target = u.target;
  if (const char* proxy = ProxyFor(u)) {
    std::string p = proxy;
    if (p.find("://") == std::string::npos) p = "http://" + p;
    if (!ParseUrl(p, via)) return false;
    target = url;  // absolute form through a proxy
  }
  int fd = Dial(via.host, via.port, deadline);
  if (fd < 0) return false;
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + u.port +
                          "\r\nUser-Agent: agent\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) != 1) break;
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string head;
  bool ok = false;
  while (sent == req.size() && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) {
      ok = head.rfind("HTTP/", 0) == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}
