#include "funcs/kernel_log_line.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "common/format.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits (two when fixed) of s from i; advances i.
bool ReadNumber(std::string_view s, size_t& i, bool fixed, int& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) {
    out = out * 10 + (s[i++] - '0');
  } else if (fixed) {
    return false;
  }
  return true;
}

int MonthOf(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  char low[3];
  for (int i = 0; i < 3; ++i) low[i] = static_cast<char>(m[i] | 0x20);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(low, 3) == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Local civil time, counted in seconds as if it were UTC, to Unix time with the offset from
// UTC in force at that moment (not today's). In the hour that a clock change repeats or skips
// either offset may be taken.
int64_t LocalCivilToUnix(int64_t civil) {
  auto offset_at = [](int64_t t) -> int64_t {
    const time_t tt = static_cast<time_t>(t);
    struct tm lt;
    return localtime_r(&tt, &lt) ? lt.tm_gmtoff : 0;
  };
  const int64_t off1 = offset_at(civil);
  const int64_t t1 = civil - off1;
  const int64_t off2 = offset_at(t1);
  if (off2 == off1) return t1;
  const int64_t t2 = civil - off2;
  return offset_at(t2) == off2 ? std::min(t1, t2) : t1;
}

// The length of the kernel's time-stamp prefix of a message ("[771.5] ", "[    1.234567] "),
// 0 when the message does not start with one.
size_t MachineTimePrefix(std::string_view s) {
  if (s.empty() || s[0] != '[') return 0;
  size_t j = 1;
  while (j < s.size() && s[j] == ' ') ++j;
  const size_t a = j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == a || j >= s.size() || s[j] != '.') return 0;
  const size_t b = ++j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == b || j >= s.size() || s[j] != ']') return 0;
  ++j;
  if (j < s.size() && s[j] == ' ') ++j;
  return j;
}

// The first eight fields of a line between single blanks (empty ones kept); n counts them (8:
// more); s is 1 when the day was padded with a blank (the second field is empty).
struct SyslogFields {
  static constexpr size_t kMax = 8;
  std::array<std::string_view, kMax> f;
  std::array<size_t, kMax> at{};
  size_t n = 0;
  size_t s = 0;

  explicit SyslogFields(std::string_view t) {
    size_t pos = 0;
    while (n < kMax) {
      size_t blank = t.find(' ', pos);
      at[n] = pos;
      f[n] = t.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
      ++n;
      if (blank == std::string_view::npos) break;
      pos = blank + 1;
    }
    s = n > 1 && f[1].empty() ? 1 : 0;
  }
};

}  // namespace

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock) {
  return formatTime(month, day, clock, static_cast<int64_t>(std::time(nullptr)));
}

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                           int64_t now) {
  const std::string text = Sprintf("%s %s %s", month, day, clock);
  auto bad = [&] {
    return Error(Errc::kInvalid, Sprintf("cannot parse %q as \"Jan 2 15:04:05\"", text));
  };
  const int mon = MonthOf(month);
  if (mon == 0) return bad();
  size_t i = 0;
  int d = 0, hh = 0, mm = 0, ss = 0;
  if (!ReadNumber(day, i, false, d) || i != day.size()) return bad();
  i = 0;
  if (!ReadNumber(clock, i, false, hh) || i >= clock.size() || clock[i++] != ':') return bad();
  if (!ReadNumber(clock, i, true, mm) || i >= clock.size() || clock[i++] != ':') return bad();
  if (!ReadNumber(clock, i, true, ss)) return bad();
  // Fractional seconds after the seconds are accepted and dropped.
  if (i + 1 < clock.size() && (clock[i] == '.' || clock[i] == ',') && IsDigit(clock[i + 1])) {
    ++i;
    while (i < clock.size() && IsDigit(clock[i])) ++i;
  }
  if (i != clock.size()) return bad();
  if (d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 59) return bad();

  const time_t now_t = static_cast<time_t>(now);
  struct tm local;
  if (!localtime_r(&now_t, &local)) return bad();
  // The line carries no year: it is the current one, unless that puts the line more than a
  // day ahead of now (a December line read in January), then the year before.
  int64_t year = local.tm_year + 1900;
  const int64_t clock_secs = hh * 3600 + mm * 60 + ss;
  auto at = [&](int64_t y) {
    return LocalCivilToUnix(DaysFromCivil(y, mon, std::min(d, DaysInMonth(y, mon))) * 86400 +
                            clock_secs);
  };
  if (at(year) > now + 86400) --year;
  // A day the month does not have in that year (February 29 of a common year) is refused,
  // not moved into the next month.
  if (d > DaysInMonth(year, mon)) return bad();
  return at(year);
}

std::optional<int64_t> SyslogLineTime(std::string_view line) {
  SyslogFields f(line);
  if (f.n < 3 + f.s) return std::nullopt;
  auto t = formatTime(f.f[0], f.f[1 + f.s], f.f[2 + f.s]);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<klogInfo> analysisKlogString(std::string_view t) {
  const SyslogFields fields(t);
  const auto& f = fields.f;
  const size_t n = fields.n;
  if (n <= 5) return std::nullopt;
  const size_t s = fields.s;  // a day padded with a blank
  std::string_view tag = f[4 + s];
  if (tag.substr(0, tag.find(':')) != "kernel") return std::nullopt;
  auto ts = formatTime(f[0], f[1 + s], f[2 + s]);
  if (!ts) return std::nullopt;
  if (5 + s >= n) return std::nullopt;
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  // Every word the kernel wrote is kept; only its time-stamp prefix goes.
  info.message = t.substr(fields.at[5 + s]);
  info.message.remove_prefix(MachineTimePrefix(info.message));
  return info;
}
