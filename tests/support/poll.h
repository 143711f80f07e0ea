// The one polling helper of the tests: waits for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls cond every 20 ms until it holds or timeout passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
