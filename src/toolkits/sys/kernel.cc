/*
 * Parses a kernel release text into major and minor numbers and checks a /proc/diskstats line's
 * field count against that version. It also caches the running kernel's release from uname.
 * GeneKernelVersion feeds Compare, and CheckKernelRelease chains the two. Mismatches and releases
 * that cannot be split are logged through rate limiters, so a bad line repeated on every pass does
 * not flood the log.
 */
#include "toolkits/sys/kernel.h"

#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/format.h"
#include "log/log.h"
#include "log/rate_limit.h"

namespace {

// Parses a whole decimal int (an optional sign, then digits only).
Result<int> ParseDecimal(std::string_view s) {
  int v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // The '+' is skipped because from_chars rejects it; a leading '-' is kept and gives a negative
  // value.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range) {
    return Error(Errc::kInvalid, Sprintf("parsing %q: value out of range", std::string(s)));
  }
  if (ec != std::errc{} || p != e || s.empty()) {
    return Error(Errc::kInvalid, Sprintf("parsing %q: invalid syntax", std::string(s)));
  }
  return v;
}

}  // namespace

bool KernelVersion::Compare(size_t n) const {
  // Example: 4.18 falls in the middle range and needs 18 fields, 5.5 and every 6.x need 20, and
  // 3.10 needs 14.
  const bool before_4_18 = Major <= 3 || (Major == 4 && Minor <= 17);
  const bool from_4_18_to_5_4 = (Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4);
  const bool from_5_5 = (Major == 5 && Minor >= 5) || Major >= 6;
  if ((before_4_18 && n == 14) || (from_4_18_to_5_4 && n == 18) || (from_5_5 && n == 20)) {
    return true;
  }
  // Once per diskstats line and pass when it happens: first line, then a count.
  static LogLimiter limiter;
  // The key joins the version and the field count, so each distinct mismatch is limited on its
  // own.
  if (auto held = limiter.Allow(Sprintf("%d.%d/%d", Major, Minor, n))) {
    ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d%s",
           Sprintf("%d.%d", Major, Minor), n, RepeatNote(*held));
  }
  return false;
}

Result<KernelVersion> GeneKernelVersion(const std::string& release) {
  std::string_view r = release;
  size_t d1 = r.find('.');
  if (d1 == std::string_view::npos) {
    static LogLimiter limiter;
    if (auto held = limiter.Allow(release)) {
      ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split%s\n",
             release, RepeatNote(*held));
    }
    return Error(Errc::kInvalid, Sprintf("InValid kernel version: %s", release));
  }
  size_t d2 = r.find('.', d1 + 1);
  std::string_view major = r.substr(0, d1);
  // Example: "4.18.0-305.el8.x86_64" gives major "4" and minor "18". With no second dot, as in
  // "6.1", the minor is the rest of the text, so "5.10-rc1" fails the minor parse.
  std::string_view minor = r.substr(d1 + 1, d2 == std::string_view::npos ? r.npos : d2 - d1 - 1);
  KernelVersion v;
  auto ma = ParseDecimal(major);
  if (!ma) {
    return Error(Errc::kInvalid,
                 Sprintf("parse major version: %s failed, err: %s", release, ma.error().text));
  }
  auto mi = ParseDecimal(minor);
  if (!mi) {
    return Error(Errc::kInvalid,
                 Sprintf("parse minor version: %s failed, err: %s", release, mi.error().text));
  }
  v.Major = *ma;
  v.Minor = *mi;
  return v;
}

bool CheckKernelRelease(const std::string& release, size_t n) {
  auto v = GeneKernelVersion(release);
  if (!v) return false;
  return v->Compare(n);
}

Result<std::string> KernelRelease() {
  // Static initialisation runs the lambda once, even with concurrent callers; the heap copy is
  // never freed, and a uname failure is cached just like a result.
  static const Result<std::string>* release = [] {
    struct utsname u;
    if (::uname(&u) != 0) return new Result<std::string>(Error(Errc::kOther, std::strerror(errno)));
    // The release field is at most 65 bytes, up to the first zero byte.
    return new Result<std::string>(std::string(u.release, strnlen(u.release, sizeof u.release)));
  }();
  return *release;
}
