/*
 * Reads the agent's own process entries under the configured proc root and turns them into typed
 * results. Each Read function loads one file with ToString, passes its error on unchanged, and
 * hands the text to a parser. CountSelfFds lists the descriptor directory instead.
 */
#include "toolkits/sys/self_process.h"

#include <dirent.h>

#include <limits>
#include <memory>
#include <optional>

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

namespace {

// Accepts an optional leading minus and parses the rest as unsigned, so a magnitude above
// INT64_MAX is refused: "-9223372036854775808" returns false even though it would fit.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = !s.empty() && s.front() == '-';
  uint64_t u = 0;
  if (!ParseUint64(neg ? s.substr(1) : s, u) ||
      u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  out = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

}  // namespace

Result<PidStat> ReadSelfStat(const HostPaths& host) {
  auto text = ToString(host.proc + "/self/stat");
  if (!text) return text.error();
  return ParsePidStat(*text);
}

Result<ProcLimits> ParseProcLimits(std::string_view text) {
  ProcLimits l;
  int found = 0;
  // For a line "Max open files  1024  4096  files" the first field after the name, 1024, is
  // stored. found must end at exactly 2 over both names.
  ForEachLine(text, [&](std::string_view line) {
    for (auto [name, target] : {std::pair<std::string_view, uint64_t*>{"Max open files", &l.max_open_files},
                                {"Max address space", &l.max_address_space}}) {
      if (line.substr(0, name.size()) != name) continue;
      std::string_view f[1];
      if (SplitFieldsInto(line.substr(name.size()), f, 1) < 1) return;
      if (f[0] == "unlimited") {
        *target = std::numeric_limits<uint64_t>::max();
        ++found;
      } else if (ParseUint64(f[0], *target)) {
        ++found;
      }
    }
  });
  if (found != 2) return Error(Errc::kInvalid, "limits: missing open files or address space");
  return l;
}

Result<ProcLimits> ReadSelfLimits(const HostPaths& host) {
  auto text = ToString(host.proc + "/self/limits");
  if (!text) return text.error();
  return ParseProcLimits(*text);
}

Result<int64_t> CountSelfFds(const HostPaths& host) {
  std::string dir = host.proc + "/self/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return Error(Errc::kIo, "open " + dir + " failed");
  int64_t n = 0;
  // Only "." and ".." start with '.', so every descriptor entry is counted.
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}
