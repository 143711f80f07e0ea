// A one-connection-at-a-time HTTP server on loopback for client tests: it answers every request
// with fixed bytes, which may be anything (a broken answer, interim answers, nothing at all).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// A TCP socket listening on an ephemeral IPv4 loopback port; the port goes to *port.
inline int ListenOnLoopback(int* port, int backlog = 8) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers every request with head, then (when endless) keeps sending body bytes until the
// client goes away.
class TinyHttp {
 public:
  TinyHttp(std::string head, bool endless) : head_(std::move(head)), endless_(endless) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string LastRequest() {
    std::lock_guard l(mu_);
    return last_;
  }
  size_t BodyBytesSent() const { return sent_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        last_ = req;
      }
      (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      std::string chunk(65536, 'x');
      while (endless_ && !stop_ && sent_ < (1u << 30)) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  std::string head_;
  bool endless_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};
