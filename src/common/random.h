// Uniform random numbers for jitter, job ids and the choice of an endpoint; not for secrets.
// Each thread keeps an 8-byte generator state (seeded from the system's entropy and the clock),
// so every task thread pays nothing for it beyond one word of thread-local storage.
#pragma once

#include <cstdint>

uint64_t RandomU64();

// Uniform in [0, n); 0 when n <= 0.
int64_t RandomBelow(int64_t n);

// Uniform in [0, n) as an int (pauses in whole units); 0 when n <= 0.
int RandInt(int n);
