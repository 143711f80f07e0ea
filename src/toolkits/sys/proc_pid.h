// Per-process information from <proc>/<pid>/...: the list of processes and tasks, and one
// reader and one pure parser per file (stat, cmdline, status, fd). A process may exit at any
// moment between listing and reading: its readers then fail with Errc::kNotFound, which
// callers treat as "gone", not as a failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"

// The fields of /proc/<pid>/stat this agent uses.
struct PidStat {
  int32_t Pid = 0;
  std::string Comm;  // the kernel's process name (at most 15 bytes), without parentheses
  char State = 0;    // R, S, D, Z, T, t, I, X ...
  int32_t Ppid = 0;
  uint64_t Utime = 0, Stime = 0;  // clock ticks
  uint64_t StartTime = 0;         // clock ticks after boot
  int64_t NumThreads = 0;
  uint64_t VsizeBytes = 0;        // virtual memory size
  int64_t RssPages = 0;           // resident pages (the kernel's quick, approximate count)
  bool operator==(const PidStat&) const = default;
};

// Parses /proc/<pid>/stat. The name is whatever stands between the first "(" and the last ")"
// (a name may itself hold blanks and parentheses). Errc::kInvalid when the text is cut short or
// a used number does not parse.
Result<PidStat> ParsePidStat(std::string_view text);

// Splits /proc/<pid>/cmdline at NUL bytes: one element per argument. Trailing NULs are dropped
// first (the final NUL ending the last argument, and the padding a process leaves when it
// rewrites its title); empty arguments between others are kept. An empty text (kernel threads,
// zombies) gives an empty list; a text without any NUL (a process that rewrote its command line)
// gives one element.
std::vector<std::string> ParseCmdline(std::string_view text);

// Resident pages from /proc/<pid>/statm (its second number; the exact count that VmRSS of the
// status file shows).
Result<uint64_t> ParseStatmResident(std::string_view text);

// The effective user id from the "Uid:" line of /proc/<pid>/status (its second number).
Result<uint32_t> ParseStatusUid(std::string_view text);

// The boot time in Unix seconds from the "btime" line of /proc/stat.
Result<int64_t> ParseBootTime(std::string_view text);

// User id -> name from the text of /etc/passwd (the first entry of an id wins; malformed lines
// are skipped).
std::map<uint32_t, std::string> ParsePasswd(std::string_view text);

// Clock ticks per second and page size of the running kernel.
int64_t ClockTicks();
int64_t PageSize();

// Numeric entries of <proc> (every process), ascending.
Result<std::vector<int32_t>> ListPids(const HostPaths& host);
// Numeric entries of <proc>/<pid>/task (the process's threads). kNotFound when it is gone.
Result<std::vector<int32_t>> ListTasks(const HostPaths& host, int32_t pid);

Result<PidStat> ReadPidStat(const HostPaths& host, int32_t pid);
Result<std::vector<std::string>> ReadCmdline(const HostPaths& host, int32_t pid);
Result<uint32_t> ReadUid(const HostPaths& host, int32_t pid);
// Resident set size in bytes (statm's resident pages times the page size).
Result<uint64_t> ReadRssBytes(const HostPaths& host, int32_t pid);
Result<int64_t> ReadBootTime(const HostPaths& host);
// The entries of <proc>/<pid>/fd whose link can be read (open descriptors). kNotFound when the
// process is gone; Errc::kIo when the directory cannot be read (another user's process).
Result<int64_t> CountOpenFds(const HostPaths& host, int32_t pid);
// The entries of <proc>/<pid>/fd as a plain listing counts them, "." and ".." included; 0 when
// the directory cannot be read.
int64_t CountFdEntries(const HostPaths& host, int32_t pid);

// Derived figures.
// Creation time in Unix milliseconds: boot time + start ticks / ticks per second.
int64_t CreateTimeMs(const PidStat& s, int64_t boot_time, int64_t clock_ticks);
// Resident set size in bytes from the stat file's approximate count.
inline uint64_t RssBytes(const PidStat& s, int64_t page_size) {
  return s.RssPages > 0 ? static_cast<uint64_t>(s.RssPages) * static_cast<uint64_t>(page_size) : 0;
}
