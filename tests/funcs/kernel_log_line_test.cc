// System-log lines: the kernel lines picked out and their message, and the time stamp read as
// local time with its own offset and a year that is not ahead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "funcs/kernel_log_line.h"

namespace {

TEST(KernelLogParse, Lines) {
  struct Case {
    const char* name;
    std::string line;
    bool kernel;
    std::string message;
  };
  const Case kCases[] = {
      {"padded day with machine time", "Mar  3 10:15:01 web01 kernel: [771.5] EXT4-fs error", true,
       "EXT4-fs error"},
      {"two-digit day without machine time", "Mar 13 10:15:01 web01 kernel: EXT4-fs error", true,
       "EXT4-fs error"},
      {"message keeps its blanks", "Mar 13 10:15:01 h kernel: a  b (device sda1)", true,
       "a  b (device sda1)"},
      // Only the time-stamp prefix goes: words of the message that hold [digits.digits] stay.
      {"bracketed numbers in the first word", "Mar 13 10:15:01 h kernel: usb[1.0]: reset", true,
       "usb[1.0]: reset"},
      {"bracketed numbers inside a longer field", "Mar 13 10:15:01 h kernel: x[12.5]y msg",
       true, "x[12.5]y msg"},
      {"padded machine time", "Mar 13 10:15:01 h kernel: [    1.234567] usb 1-1: new", true,
       "usb 1-1: new"},
      {"machine time, then bracketed numbers", "Mar 13 10:15:01 h kernel: [9.5] usb[1.0]: x",
       true, "usb[1.0]: x"},
      {"machine time as the last field", "Mar 13 10:15:01 h kernel: [12.5]", true, ""},
      {"not a machine time", "Mar 13 10:15:01 h kernel: [12.] msg", true, "[12.] msg"},
      {"tag without colon", "Mar 13 10:15:01 h kernel x", true, "x"},
      {"lower-case month, one-digit hour", "mar 13 1:15:01 h kernel: x", true, "x"},
      {"fractional seconds", "Mar 13 10:15:01.250 h kernel: x", true, "x"},
      {"another program", "Mar 13 10:15:01 web01 sshd[123]: kernel: EXT4-fs error", false, ""},
      {"five fields", "Mar 13 10:15:01 web01 kernel:", false, ""},
      {"padded day, no message field", "Mar  3 10:15:01 web01 kernel:", false, ""},
      {"kernel tag with a suffix", "Mar 13 10:15:01 h kernel2: x", false, ""},
      {"unknown month", "Foo 13 10:15:01 h kernel: x", false, ""},
      {"day 32", "Mar 32 10:15:01 h kernel: x", false, ""},
      {"April 31", "Apr 31 10:15:01 h kernel: x", false, ""},
      {"one-digit minutes", "Mar 13 10:5:01 h kernel: x", false, ""},
      {"hour 24", "Mar 13 24:15:01 h kernel: x", false, ""},
      {"extra text after the time", "Mar 13 10:15:01x h kernel: x", false, ""},
      {"two blanks later on", "Mar 13 10:15:01 h  kernel: x", false, ""},
      {"empty line", "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto info = analysisKlogString(c.line);
    ASSERT_EQ(info.has_value(), c.kernel);
    if (!info) continue;
    EXPECT_EQ(info->message, c.message);
    EXPECT_EQ(info->facility, "kernel");
    EXPECT_TRUE(info->machineTime.empty());
  }
}

// Sets TZ for the test's life (the process's own environment only).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(KernelLogParse, TimeIsLocalTimeWithItsOwnOffsetAndAYearThatIsNotAhead) {
  // Central Europe: +1 in winter, +2 in summer (also without the zone database).
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr int64_t kDec1st2025 = 1764547200;  // 2025-12-01 00:00 UTC
  constexpr int64_t kMar10th2024 = 1710028800;  // 2024-03-10 00:00 UTC
  constexpr int64_t kJan2nd2025 = 1735776000;   // 2025-01-02 00:00 UTC
  struct Case {
    const char* name;
    const char *month, *day, *clock;
    int64_t now;
    int64_t want;  // 0: refused
  } kCases[] = {
      // A summer line read in winter keeps its summer offset (+2), not today's (+1).
      {"summer line, read in winter", "Jul", "1", "12:00:00", kDec1st2025, 1751364000},
      {"winter line, read in winter", "Nov", "30", "23:00:00", kDec1st2025, 1764540000},
      {"February 29 of a leap year", "Feb", "29", "10:00:00", kMar10th2024, 1709197200},
      {"February 29 of a common year", "Feb", "29", "10:00:00", kDec1st2025, 0},
      {"April 31", "Apr", "31", "10:00:00", kDec1st2025, 0},
      // Read on January 2: December 31 is last year's.
      {"new year's eve, read on January 2", "Dec", "31", "23:59:59", kJan2nd2025, 1735685999},
      {"a few hours ahead stays this year", "Jan", "2", "10:00:00", kJan2nd2025, 1735808400},
      {"day with a suffix", "Mar", "03x", "10:15:01", kDec1st2025, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = formatTime(c.month, c.day, c.clock, c.now);
    if (c.want == 0) {
      EXPECT_FALSE(t.ok());
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ(*t, c.want);
  }
  // The line parser refuses what formatTime refuses (this year or the last one is common).
  EXPECT_FALSE(analysisKlogString("Apr 31 10:15:01 h kernel: x"));
  EXPECT_EQ(SyslogLineTime("Mar  3 10:15:01 web01 sshd[1]: x"),
            formatTime("Mar", "3", "10:15:01").value());
  EXPECT_FALSE(SyslogLineTime("garbage"));
}

}  // namespace
