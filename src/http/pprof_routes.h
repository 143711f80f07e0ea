// The profiling pages under /debug/pprof/: what the running agent process holds (threads,
// memory, command line), a CPU profile in the form google-pprof reads, symbol lookup, and
// plain pages for the views this agent does not record.
#pragma once

#include <string>

#include "http/server.h"

namespace http {

// One line per thread of the process: id, name, state, user and system CPU seconds.
std::string ThreadsPage(const std::string& proc_self_task = "/proc/self/task");
// Allocator figures and the process's memory lines from /proc/self/status.
std::string HeapPage();

// Longest CPU profile a request may ask for, in seconds, and the default.
inline constexpr int kMaxProfileSeconds = 60;
inline constexpr int kDefaultProfileSeconds = 30;

void AddPprofRoutes(RouteTable& t);

}  // namespace http
