// Uniform random numbers for jitter, job ids and the choice of an endpoint; not for secrets.
// Each thread keeps an 8-byte generator state (seeded from the system's entropy and the clock),
// so every task thread pays nothing for it beyond one word of thread-local storage.
#pragma once

#include <chrono>
#include <cstdint>

uint64_t RandomU64();

// Uniform in [0, n); 0 when n <= 0.
int64_t RandomBelow(int64_t n);

// Uniform in [0, n) as an int (pauses in whole units); 0 when n <= 0.
int RandInt(int n);

// Jitter of the calls to shared services (ZooKeeper, the transfer and heartbeat services), so
// that hosts started together, or hit by the same outage, spread out instead of calling in step.
// Every pause and period of such a call is drawn by one of these three.

// A random phase: uniform in [0, period) (whole milliseconds); 0 when period <= 0.
std::chrono::milliseconds RandomOffset(std::chrono::milliseconds period);

// period ± percent %: uniform in [period - period*percent/100, period + period*percent/100].
std::chrono::milliseconds JitteredPeriod(std::chrono::milliseconds period, int percent);

// Full-jitter back-off: the pause after failed attempt number `attempt` (0 for the first),
// uniform in [0, min(cap, base * 2^attempt)].
std::chrono::milliseconds BackoffPause(std::chrono::milliseconds base, int attempt,
                                       std::chrono::milliseconds cap);
