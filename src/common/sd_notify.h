// Notifications to the service manager (systemd's notify protocol, without libsystemd): each
// message ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1") is one datagram to the unix
// socket named by NOTIFY_SOCKET, a path or, starting with '@', an abstract name. The watchdog
// period is WATCHDOG_USEC, meant for the process WATCHDOG_PID when that is set. Without
// NOTIFY_SOCKET nothing is sent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

class SdNotifier {
 public:
  // socket: NOTIFY_SOCKET's value ("/run/systemd/notify" or "@name"); watchdog: the period the
  // manager expects WATCHDOG=1 within (0: no watchdog).
  SdNotifier(std::string socket, std::chrono::microseconds watchdog);

  // From the environment read through getenv (the process's own by default): nullptr without
  // NOTIFY_SOCKET, or when it names no unix socket (neither '/' nor '@' first, or too long for
  // a socket address). WATCHDOG_USEC that is no positive whole number, or a WATCHDOG_PID that
  // is not pid, leaves the watchdog off.
  static std::unique_ptr<SdNotifier> FromEnvironment(
      pid_t pid, const std::function<const char*(const char*)>& getenv);
  static std::unique_ptr<SdNotifier> FromEnvironment();

  // Sends message as one datagram; never waits for a full receiver (the message is then lost
  // and the error returned). After "STOPPING=1" nothing more is sent (a watchdog ping or a
  // status of the tasks still running would follow it otherwise).
  Status Send(std::string_view message) const;

  const std::string& socket() const { return socket_; }
  std::chrono::microseconds watchdog() const { return watchdog_; }

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_;
  mutable std::atomic<bool> stopping_{false};
};

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID out of the environment so that the
// processes the agent starts do not inherit them. Call before any other thread exists.
void UnsetNotifyEnvironment();
