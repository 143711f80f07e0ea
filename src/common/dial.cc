/*
 * Opens a TCP connection within one deadline. Resolve turns host and port into an address list,
 * DialTcp tries each address with a non-blocking connect and poll, and MillisLeft converts the
 * remaining time for poll. A literal address resolves inline, while a name goes to a detached
 * thread whose result is shared through a reference-counted Lookup, so an abandoned lookup frees
 * its own result when the thread ends. When every address fails, the last connect or timeout error
 * is returned.
 */
#include "common/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/format.h"

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo has no time limit of its own (a dead name server costs the resolver's timeout
// per attempt and server): a name lookup runs on a thread of its own, and a lookup that
// outlives the deadline is abandoned there.
Result<AddrList> Resolve(const std::string& host, const std::string& port,
                         std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The AI_NUMERICHOST pass resolves a literal address at once, with no network lookup and no
  // thread.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return AddrList(res);

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  // The shared_ptr keeps Lookup alive for whichever of the thread and this function finishes last,
  // and ~Lookup frees a result nobody took.
  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = 0;
  try {
    // host, port and hints are copied into the thread, because the caller's strings may be gone
    // before it ends.
    std::thread([lookup, host, port, hints] {
      addrinfo* r = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->res = r;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(Errc::kOther, Sprintf("lookup %s: %s", host, e.what()));
  }
  std::unique_lock lock(lookup->mu);
  // The predicate guards against spurious wakeups; on timeout the thread keeps running, and its
  // later result is freed by ~Lookup.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error(Errc::kTimeout, Sprintf("lookup %s: i/o timeout", host));
  }
  if (lookup->rc != 0) {
    return Error(Errc::kUnavailable, Sprintf("lookup %s: %s", host, gai_strerror(lookup->rc)));
  }
  // exchange moves ownership out, so ~Lookup does not free the list that is returned.
  return AddrList(std::exchange(lookup->res, nullptr));
}

}  // namespace

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, so poll returns at once; very long waits are capped at
  // INT32_MAX ms.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::steady_clock::time_point deadline) {
  auto addrs = Resolve(host, port, deadline);
  if (!addrs) return addrs.error();
  int left = 0;
  // left counts this address and the ones after it, so it is at least 1 inside the loop.
  for (addrinfo* a = addrs->get(); a; a = a->ai_next) ++left;
  Error err(Errc::kUnavailable, "no address");
  for (addrinfo* a = addrs->get(); a; a = a->ai_next, --left) {
    // Each address gets an equal share of the time left, at least 2 s (or all that is left),
    // so that one address that swallows packets does not use up the others' time.
    using Duration = std::chrono::steady_clock::duration;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error(Errc::kTimeout, "i/o timeout");
    const Duration time_left = deadline - now;
    const auto until =
        now + std::max<Duration>(time_left / left, std::min<Duration>(time_left, std::chrono::seconds(2)));
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    // A socket failure, e.g. a family the host lacks, skips the address and leaves err as it was.
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect returns EINPROGRESS; POLLOUT then marks completion, and SO_ERROR
    // holds the outcome.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      do {
        rc = ::poll(&p, 1, MillisLeft(until));
      } while (rc < 0 && errno == EINTR);
      // 0 from poll means this address's share ran out.
      if (rc == 0) {
        ::close(fd);
        err = Error(Errc::kTimeout, "i/o timeout");
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      // errno is set from SO_ERROR, so the message below covers both an immediate failure and a
      // delayed one.
      errno = soerr;
      rc = soerr != 0 ? -1 : 0;
    }
    if (rc == 0) return fd;
    std::string text = std::string("connect: ") + std::strerror(errno);
    // The text is lowercased, e.g. "Connection refused" becomes "connect: connection refused".
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    err = Error(Errc::kUnavailable, std::move(text));
    ::close(fd);
  }
  return err;
}
