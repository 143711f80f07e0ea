/*
 * Reads per-process files under <proc> and turns them into numbers and strings. Each Read function
 * builds its path with PidDir, reads the whole file with ToString and passes the text to its pure
 * Parse counterpart, so parsing can be tested on fixed text. Directory walks (pids, tasks, fd)
 * hold the DIR in a unique_ptr that closes it on every return. ClockTicks and PageSize ask sysconf
 * once per process, and CreateTimeMs combines a PidStat with the boot time into Unix milliseconds.
 */
#include "toolkits/sys/proc_pid.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/file/file.h"
#include "common/format.h"
#include "toolkits/sys/fields.h"

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// ENOENT or ESRCH means the process has gone and maps to kNotFound; any other errno is kIo.
Error OpenDirError(const std::string& path, int e) {
  return Error(e == ENOENT || e == ESRCH ? Errc::kNotFound : Errc::kIo,
               Sprintf("open %s: %s", path, std::strerror(e)));
}

// Accepts an optional "-" and a magnitude up to 2147483647, so -2147483648 is rejected.
bool ParseInt32(std::string_view s, int32_t& out) {
  bool neg = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!ParseUint64(neg ? s.substr(1) : s, v) || v > 2147483647u) return false;
  out = neg ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
  return true;
}

// Names of a directory's entries that are all digits, as numbers, ascending.
Result<std::vector<int32_t>> NumericEntries(const std::string& path) {
  DirPtr d(::opendir(path.c_str()));
  if (!d) return OpenDirError(path, errno);
  std::vector<int32_t> out;
  while (dirent* e = ::readdir(d.get())) {
    // A quick skip of ".", ".." and names that do not start with a digit; the full check is left
    // to ParseInt32.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int32_t v = 0;
    if (ParseInt32(e->d_name, v)) out.push_back(v);
  }
  // readdir returns entries in no set order, so they are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

std::string PidDir(const HostPaths& host, int32_t pid) {
  return host.proc + "/" + std::to_string(pid);
}

}  // namespace

Result<PidStat> ParsePidStat(std::string_view text) {
  // The last ")" is taken because the name may hold one: "12 (a) b) S 1 ..." gives Comm "a) b".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error(Errc::kInvalid, "stat: no process name");
  }
  PidStat s;
  if (!ParseInt32(TrimSpace(text.substr(0, open)), s.Pid)) {
    return Error(Errc::kInvalid, "stat: bad pid");
  }
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields from the third (state) on; index i holds field i + 3.
  std::string_view f[22];
  if (SplitFieldsInto(text.substr(close + 1), f, 22) < 22) {
    return Error(Errc::kInvalid, "stat: too few fields");
  }
  if (f[0].size() != 1) return Error(Errc::kInvalid, "stat: bad state");
  s.State = f[0][0];
  uint64_t rss = 0, threads = 0;
  // The fields used, by index: f[1] ppid, f[11] utime, f[12] stime, f[17] threads, f[19] start
  // time, f[20] vsize and f[21] rss. Threads and rss above INT64_MAX fail before their cast to
  // int64_t.
  if (!ParseInt32(f[1], s.Ppid) || !ParseUint64(f[11], s.Utime) || !ParseUint64(f[12], s.Stime) ||
      !ParseUint64(f[17], threads) || threads > INT64_MAX || !ParseUint64(f[19], s.StartTime) ||
      !ParseUint64(f[20], s.VsizeBytes) || !ParseUint64(f[21], rss) || rss > INT64_MAX) {
    return Error(Errc::kInvalid, "stat: bad number");
  }
  s.NumThreads = static_cast<int64_t>(threads);
  s.RssPages = static_cast<int64_t>(rss);
  return s;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  // Programs that rewrite their title (nginx and its kin) pad the old argument area with NULs.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nul = text.find('\0', pos);
    // A last argument without a closing NUL is kept whole.
    if (nul == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

Result<uint64_t> ParseStatmResident(std::string_view text) {
  std::string_view f[2];
  uint64_t v = 0;
  // statm lists the total size first and the resident pages second.
  if (SplitFieldsInto(text, f, 2) < 2 || !ParseUint64(f[1], v)) {
    return Error(Errc::kInvalid, "statm: no resident field");
  }
  return v;
}

Result<uint32_t> ParseStatusUid(std::string_view text) {
  std::optional<uint32_t> uid;
  std::string_view f[3];
  ForEachLine(text, [&](std::string_view line) {
    // Only the first Uid line counts. Its fields are the label, then the real, effective, saved
    // and filesystem ids, so f[2] is the effective id.
    if (uid || line.substr(0, 4) != "Uid:") return;
    uint64_t v = 0;
    if (SplitFieldsInto(line, f, 3) >= 3 && ParseUint64(f[2], v) && v <= UINT32_MAX) {
      uid = static_cast<uint32_t>(v);
    }
  });
  if (!uid) return Error(Errc::kInvalid, "status: no Uid line");
  return *uid;
}

Result<int64_t> ParseBootTime(std::string_view text) {
  std::optional<int64_t> bt;
  std::string_view f[2];
  ForEachLine(text, [&](std::string_view line) {
    // The blank after btime keeps other keys with that prefix from matching.
    if (bt || line.substr(0, 6) != "btime ") return;
    uint64_t v = 0;
    if (SplitFieldsInto(line, f, 2) == 2 && ParseUint64(f[1], v)) bt = static_cast<int64_t>(v);
  });
  if (!bt) return Error(Errc::kInvalid, "stat: no btime line");
  return *bt;
}

std::map<uint32_t, std::string> ParsePasswd(std::string_view text) {
  std::map<uint32_t, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    // name:password:uid:...
    size_t c1 = line.find(':');
    // A line with an empty name is skipped. The uid is the text between the second and third
    // colons, and emplace leaves an earlier entry for the same uid in place.
    if (c1 == std::string_view::npos || c1 == 0) return;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) return;
    uint64_t uid = 0;
    if (!ParseUint64(line.substr(c2 + 1, c3 - c2 - 1), uid) || uid > UINT32_MAX) return;
    out.emplace(static_cast<uint32_t>(uid), std::string(line.substr(0, c1)));
  });
  return out;
}

int64_t ClockTicks() {
  // Computed once, on the first call; 100 is used if sysconf fails.
  static const int64_t t = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : 100;
  }();
  return t;
}

int64_t PageSize() {
  static const int64_t p = [] {
    // Computed once, on the first call; 4096 is used if sysconf fails.
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<int64_t>(v) : 4096;
  }();
  return p;
}

Result<std::vector<int32_t>> ListPids(const HostPaths& host) { return NumericEntries(host.proc); }

Result<std::vector<int32_t>> ListTasks(const HostPaths& host, int32_t pid) {
  return NumericEntries(PidDir(host, pid) + "/task");
}

Result<PidStat> ReadPidStat(const HostPaths& host, int32_t pid) {
  auto text = ToString(PidDir(host, pid) + "/stat");
  if (!text) return text.error();
  return ParsePidStat(*text);
}

Result<std::vector<std::string>> ReadCmdline(const HostPaths& host, int32_t pid) {
  auto text = ToString(PidDir(host, pid) + "/cmdline");
  if (!text) return text.error();
  return ParseCmdline(*text);
}

Result<uint32_t> ReadUid(const HostPaths& host, int32_t pid) {
  auto text = ToString(PidDir(host, pid) + "/status");
  if (!text) return text.error();
  return ParseStatusUid(*text);
}

Result<uint64_t> ReadRssBytes(const HostPaths& host, int32_t pid) {
  auto text = ToString(PidDir(host, pid) + "/statm");
  if (!text) return text.error();
  auto pages = ParseStatmResident(*text);
  if (!pages) return pages.error();
  return *pages * static_cast<uint64_t>(PageSize());
}

Result<int64_t> ReadBootTime(const HostPaths& host) {
  auto text = ToString(host.proc + "/stat");
  if (!text) return text.error();
  return ParseBootTime(*text);
}

Result<int64_t> CountOpenFds(const HostPaths& host, int32_t pid) {
  const std::string path = PidDir(host, pid) + "/fd";
  DirPtr d(::opendir(path.c_str()));
  if (!d) return OpenDirError(path, errno);
  int64_t n = 0;
  const int dfd = ::dirfd(d.get());
  // readlinkat truncates to eight bytes without failing, so the length of the link target does not
  // matter.
  char buf[8];
  while (dirent* e = ::readdir(d.get())) {
    // Skips "." and "..". A descriptor closed between readdir and readlinkat fails the read and is
    // not counted.
    if (e->d_name[0] == '.') continue;
    // Only the link's existence matters; a short buffer is enough.
    if (::readlinkat(dfd, e->d_name, buf, sizeof buf) >= 0) ++n;
  }
  return n;
}

int64_t CountFdEntries(const HostPaths& host, int32_t pid) {
  const std::string path = PidDir(host, pid) + "/fd";
  DirPtr d(::opendir(path.c_str()));
  if (!d) return 0;
  int64_t n = 0;
  while (::readdir(d.get()) != nullptr) ++n;
  return n;
}

int64_t CreateTimeMs(const PidStat& s, int64_t boot_time, int64_t clock_ticks) {
  // Whole milliseconds of the start offset, as the kernel's tick allows. Saturated: the fields
  // come from files, and absurd values must not overflow.
  if (clock_ticks <= 0) clock_ticks = 100;
  const uint64_t ticks = static_cast<uint64_t>(clock_ticks);
  int64_t offset = 0, boot = 0, sum = 0;
  // Splitting into whole seconds and leftover ticks keeps the fraction. StartTime 12345 at 100
  // ticks gives 123 and 45, an offset of 123000 + 450 = 123450 ms, and a boot time of 1000 s adds
  // 1000000, for 1123450.
  uint64_t whole = s.StartTime / ticks, rest = s.StartTime % ticks;
  // whole is checked against the limit before it is multiplied by 1000.
  if (whole > static_cast<uint64_t>(INT64_MAX) / 1000 ||
      __builtin_add_overflow(static_cast<int64_t>(whole) * 1000,
                             static_cast<int64_t>(rest * 1000 / ticks), &offset) ||
      __builtin_mul_overflow(boot_time, int64_t{1000}, &boot) ||
      __builtin_add_overflow(boot, offset, &sum)) {
    // Any overflow saturates: INT64_MIN when boot_time is negative, otherwise INT64_MAX.
    return boot_time < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}
