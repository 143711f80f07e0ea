#include "toolkits/sys/self_process.h"

#include <dirent.h>

#include <limits>
#include <memory>
#include <optional>

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

namespace {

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

Result<PidStat> ParsePidStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error(Errc::kInvalid, "stat: no command name");
  // Fields after the command name, starting at the state (field 3 of the line).
  std::string_view f[22];
  size_t n = SplitFieldsInto(text.substr(close + 1), f, 22);
  if (n < 22) return Error(Errc::kInvalid, "stat: too few fields");
  PidStat s;
  if (!ParseUint64(f[11], s.utime) || !ParseUint64(f[12], s.stime) ||
      !ParseInt64(f[17], s.num_threads) || !ParseUint64(f[19], s.starttime) ||
      !ParseUint64(f[20], s.vsize) || !ParseInt64(f[21], s.rss)) {
    return Error(Errc::kInvalid, "stat: bad number");
  }
  return s;
}

Result<PidStat> ReadSelfStat(const HostPaths& host) {
  auto text = ToString(host.proc + "/self/stat");
  if (!text) return text.error();
  return ParsePidStat(*text);
}

Result<int64_t> ParseBootTime(std::string_view proc_stat) {
  std::optional<int64_t> out;
  ForEachLine(proc_stat, [&](std::string_view line) {
    if (out || line.substr(0, 6) != "btime ") return;
    int64_t v = 0;
    if (ParseInt64(TrimSpace(line.substr(6)), v)) out = v;
  });
  if (!out) return Error(Errc::kInvalid, "stat: no btime line");
  return *out;
}

Result<int64_t> ReadBootTime(const HostPaths& host) {
  auto text = ToString(host.proc + "/stat");
  if (!text) return text.error();
  return ParseBootTime(*text);
}

Result<ProcLimits> ParseProcLimits(std::string_view text) {
  ProcLimits l;
  int found = 0;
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
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}
