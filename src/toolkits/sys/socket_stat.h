// TCP connection states counted by "ss".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

// The command whose output ParseSocketStatSummary reads: one "<STATE> <count>" line per state.
inline constexpr const char* kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// The keys "ESTAB", "TIME-WAIT" and "CLOSE-WAIT", each 0 unless a line starting with it sets
// it to its second field (0 when that does not parse). Other states are ignored.
std::map<std::string, double> ParseSocketStatSummary(std::string_view text);

// Runs command (default kSocketStatCmd) through "sh -c" with a limit of 3 s. After a time-out
// whose kill succeeded, the output that arrived before the kill is parsed and returned.
Result<std::map<std::string, double>> SocketStatSummary(
    const std::string& command = kSocketStatCmd,
    std::chrono::milliseconds limit = std::chrono::seconds(3));
