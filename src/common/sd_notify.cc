/*
 * Speaks the service-manager notify protocol by hand. FromEnvironment validates NOTIFY_SOCKET and
 * derives the watchdog period from WATCHDOG_USEC and WATCHDOG_PID. Send opens a fresh datagram
 * socket for each message, addresses it by path or abstract name, and closes it again.
 */
#include "common/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/format.h"

namespace {

// A positive whole number of the text, 0 otherwise.
int64_t PositiveNumber(const char* text) {
  if (!text || !*text) return 0;
  int64_t v = 0;
  const char* end = text + std::strlen(text);
  auto r = std::from_chars(text, end, v);
  // Leading signs or junk, trailing text such as "10s", overflow, zero and negatives all yield 0.
  if (r.ec != std::errc{} || r.ptr != end || v <= 0) return 0;
  return v;
}

}  // namespace

SdNotifier::SdNotifier(std::string socket, std::chrono::microseconds watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

std::unique_ptr<SdNotifier> SdNotifier::FromEnvironment(
    pid_t pid, const std::function<const char*(const char*)>& getenv) {
  const char* sock = getenv("NOTIFY_SOCKET");
  if (!sock || (sock[0] != '/' && sock[0] != '@')) return nullptr;
  // The name must fit sun_path with room for the terminating NUL that Send counts for '/' names.
  if (std::strlen(sock) >= sizeof(sockaddr_un{}.sun_path)) return nullptr;
  int64_t usec = PositiveNumber(getenv("WATCHDOG_USEC"));
  if (const char* wpid = getenv("WATCHDOG_PID"); wpid && *wpid) {
    // A WATCHDOG_PID that does not parse counts as 0, so it also turns the watchdog off.
    if (PositiveNumber(wpid) != pid) usec = 0;  // the watchdog is another process's
  }
  return std::make_unique<SdNotifier>(sock, std::chrono::microseconds(usec));
}

std::unique_ptr<SdNotifier> SdNotifier::FromEnvironment() {
  return FromEnvironment(::getpid(), [](const char* name) { return std::getenv(name); });
}

Status SdNotifier::Send(std::string_view message) const {
  if (stopping_.load()) return OkStatus();
  // The flag is set before sending, so STOPPING=1 itself still goes out while every later message
  // is skipped.
  if (message == "STOPPING=1") stopping_.store(true);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // The leading '@' becomes the NUL that marks an abstract address, and len then counts only the
  // name's bytes.
  if (socket_[0] == '@') addr.sun_path[0] = '\0';  // an abstract name: no terminating NUL
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  // A path address counts its NUL in the length; the zero-initialized addr supplies that byte.
  if (socket_[0] == '/') ++len;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(Errc::kIo, Sprintf("notify socket: %s", std::strerror(errno)));
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return Error(Errc::kIo, Sprintf("notify %s: %s", socket_, std::strerror(err)));
  return OkStatus();
}

void UnsetNotifyEnvironment() {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}
