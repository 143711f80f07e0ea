// Matching processes by their command line: the watched names (type 1 by the command, type 2 by
// the arguments) and the updater looked up by its path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"
#include "plugins/watch_lists.h"

// How a watched process is matched: 1 -> "cmd", 2 -> "arg".
const std::map<int, std::string>& ProcessType();

// One process of the host as the matching sees it: its id and command line (or why it could not
// be read).
struct ProcessCmdline {
  int32_t Pid = 0;
  Result<std::vector<std::string>> Cmdline = std::vector<std::string>{};
};
// Every process of the host with its command line, read once per pass.
Result<std::vector<ProcessCmdline>> ListProcessCmdlines(const HostPaths& host);

// The pids of all that match m, in list order. Type 1: the last path element of the first
// argument equals the name; type 2: the arguments after the first, joined by " ", contain the
// name; other types match nothing. A one-element command line holding blanks is split on " "
// first. A process that is gone is logged and skipped; another read error ends the matching.
Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& m,
                                               const std::vector<ProcessCmdline>& all);

// The updater's command line, looked for by getPid.
inline constexpr const char* kAgentUpdatePath = "agent-update/bin/agent-update";

// The updater's process id, as "pgrep -f <pattern>" finds it but from the process table (no
// child process): the processes whose command line, arguments joined by single blanks, contains
// pattern. "process not exist" when none does, "multiple process" when several do.
Result<std::string> getPid(const HostPaths& host, const std::string& pattern);
Result<std::string> getPid(const std::string& pattern = kAgentUpdatePath);
