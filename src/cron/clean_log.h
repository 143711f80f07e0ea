// The log sweep: removes agent log files older than log.logretention and, beyond the file
// budget log.logtotalsize / log.logsize, the oldest ones.
#pragma once

#include <stop_token>

// One pass over the log directory.
void cleanLog();
// The task body: a pass at start, then one every 600 s.
void CleanLog(std::stop_token stop);
