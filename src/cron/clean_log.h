// The log sweep: removes agent log files older than log.logretention and, when more files
// remain than the budget log.logtotalsize / log.logsize allows, the oldest of them.
#pragma once

#include <stop_token>
#include <string>

// One pass over the log directory. `current` is the file the agent log writes now; it is never
// removed by the budget rule.
void cleanLog(const std::string& current);
// One pass protecting the agent log's current file.
void cleanLog();
// The task body: a pass at start, then one every 600 s, until stopped.
void CleanLog(std::stop_token stop);
