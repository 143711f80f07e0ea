// The service manager's side of the notify protocol for tests: a datagram socket bound to a
// path (or an abstract name) that receives the agent's messages with the kernel's time of
// arrival.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

class NotifySocket {
 public:
  struct Message {
    std::string text;
    std::chrono::microseconds arrived{0};  // the kernel's receive time (wall clock)
  };

  // name: a path, or "@name" for an abstract socket.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }

  // The next message within timeout, or nothing.
  std::optional<Message> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    char control[CMSG_SPACE(sizeof(timeval))];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, 0);
    if (n < 0) return std::nullopt;
    Message m{std::string(buf, static_cast<size_t>(n)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
        timeval tv;
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        m.arrived = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      }
    }
    return m;
  }

  // Every message until one equal to text arrives (included), or timeout passes (nothing).
  std::optional<std::vector<Message>> Until(const std::string& text,
                                            std::chrono::milliseconds timeout) {
    std::vector<Message> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Receive(left);
      if (!m) return std::nullopt;
      out.push_back(*m);
      if (m->text == text) return out;
    }
  }

  // What arrived within window, in order.
  std::vector<Message> Drain(std::chrono::milliseconds window) {
    std::vector<Message> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      if (auto m = Receive(left)) out.push_back(*m);
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Reads a NotifySocket on a thread of its own for as long as it lives (the kernel queues only
// a few datagrams per socket: net.unix.max_dgram_qlen, often 10), keeping every message.
class NotifyRecorder {
 public:
  explicit NotifyRecorder(std::string name)
      : sock_(std::move(name)), reader_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            if (auto m = sock_.Receive(std::chrono::milliseconds(50))) {
              std::lock_guard l(mu_);
              got_.push_back(std::move(*m));
            }
          }
        }) {}

  bool bound() const { return sock_.bound(); }
  std::vector<NotifySocket::Message> Messages() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // Whether a message for which pred holds arrived within timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& m : Messages()) {
        if (pred(m.text)) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const std::string& t) { return t == text; }, timeout);
  }

 private:
  NotifySocket sock_;
  mutable std::mutex mu_;
  std::vector<NotifySocket::Message> got_;  // guarded by mu_
  std::jthread reader_;                     // last: stopped before the rest goes
};
