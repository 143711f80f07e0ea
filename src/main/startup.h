// Start-up pieces of the agent that tests drive on their own.
#pragma once

#include <functional>
#include <string>

// Appends "agent start time: ..." to <logdir>/fatal.log and makes it standard error.
// On failure logs and prints the error and leaves standard error unchanged.
void CatchFatalInfo(const std::string& logdir);

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the calling thread. main calls it before any
// other thread exists, so every thread inherits the mask (the libraries' own threads too) and
// only the main thread ever takes these signals, through RunUntilStopSignal.
void BlockAgentSignals();

// Marks the end of start-up: from here on a stop signal means the orderly stop.
void MarkStartedUp();

// Runs start_up on a thread of its own while the calling (main) thread takes the signals.
// Before MarkStartedUp a stop signal keeps its default action: the process ends at once, as
// it would without the agent's own handling. Afterwards it waits for start_up to return and
// gives back the signal's lower-case name ("interrupt", "terminated", "quit"). SIGHUP calls
// reload once start_up has returned (one that arrives earlier is kept until then).
std::string RunUntilStopSignal(const std::function<void()>& start_up,
                               const std::function<void()>& reload);
