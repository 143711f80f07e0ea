// Start-up pieces of the agent that tests drive on their own.
#pragma once

#include <string>

// Appends "agent start time: ..." to <logdir>/fatal.log and makes it standard error.
// On failure logs and prints the error and leaves standard error unchanged.
void CatchFatalInfo(const std::string& logdir);

// Blocks until SIGINT, SIGTERM or SIGQUIT; returns the signal's lower-case name.
// The three signals must already be blocked in every thread (BlockStopSignals).
std::string WaitStopSignal();
// Blocks the stop signals in the calling thread and in every thread it starts afterwards.
void BlockStopSignals();
