// Start-up pieces of the agent that tests drive on their own.
#pragma once

#include <string>

// Appends "agent start time: ..." to <logdir>/fatal.log and makes it standard error.
// On failure logs and prints the error and leaves standard error unchanged.
void CatchFatalInfo(const std::string& logdir);

// Subscribes to SIGINT, SIGTERM and SIGQUIT (until then they keep their default action) and
// blocks until one arrives; returns the signal's lower-case name.
std::string WaitStopSignal();
