// TCP connection set-up with one time limit for name resolution and connecting.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

// Resolves host (a name or an address; IPv6 without brackets) and connects to the first of its
// addresses that accepts, all before deadline; each address gets an equal share of the time
// left (at least 2 s), so one that swallows packets leaves time for the next. Returns a
// non-blocking socket the caller owns. A name lookup still running at the deadline is left to
// finish on its own thread. Error texts: "lookup <host>: <reason>", "i/o timeout", "connect: <reason>".
Result<int> DialTcp(const std::string& host, const std::string& port,
                    std::chrono::steady_clock::time_point deadline);

// Milliseconds left until deadline, for poll(): at least 0.
int MillisLeft(std::chrono::steady_clock::time_point deadline);
