// System-log lines: the parser that picks out the kernel's lines and their message, and the
// reading of a line's time stamp ("Mar  3 10:15:01", local time, no year).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

// One parsed kernel line. The views point into the parsed line.
struct klogInfo {
  int64_t timeStamp = 0;          // Unix seconds (current year, local time)
  std::string_view facility;      // "kernel"
  std::string_view machineTime;   // never filled
  std::string_view message;       // what the rules are matched against
};

// Parses a system-log line ("Mar  3 10:15:01 host kernel: [771.5] EXT4-fs error ..."); nothing
// when it is not a kernel line or its date does not read. The message is everything after the
// tag, less the kernel's time-stamp prefix ("[771.5] ", also with blanks inside the brackets).
std::optional<klogInfo> analysisKlogString(std::string_view line);
// Reads "Jan 2 15:04:05" (month abbreviation in any letter case, day of one or two digits,
// hour of one or two, minutes and seconds of two) as local time, converted with the offset from
// UTC in force at that time. The year is the current one, or the one before when the current
// one puts the time more than a day after now. A day the month does not have in that year
// (February 29 of a common year) is refused.
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock);
// The same with a given current time (Unix seconds).
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                           int64_t now);
// The time stamp at the start of any system-log line ("Mar  3 10:15:01 ..."), as formatTime
// reads it; nothing when it has none.
std::optional<int64_t> SyslogLineTime(std::string_view line);
