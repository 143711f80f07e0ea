#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Sprintf, VerbsAndOperands) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("[grpc][Update] sender to transfer: %s failed: %s", "1.2.3.4:8433", "code 14"),
       "[grpc][Update] sender to transfer: 1.2.3.4:8433 failed: code 14"},
      {Sprintf("retry %d (%s)", 2, std::string("x")), "retry 2 (x)"},
      {Sprintf("%v|%v|%v|%v", 3, 1.5, true, Error(Errc::kIo, "boom")), "3|1.5|true|boom"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%.1f", 0.25), "0.2"},
      {Sprintf("%5d|%-3s|%03d", 42, "a", 7), "   42|a  |007"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA)"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintln, JoinsWithBlanksAndEndsWithLineFeed) {
  EXPECT_EQ(Sprintln("[cron][CleanLog] read log dir failed:", "no such dir"),
            "[cron][CleanLog] read log dir failed: no such dir\n");
}

TEST(AppendShortestDouble, ShortestRoundTripWithExponentRules) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {100, "100"},        {1.5, "1.5"},          {0.1, "0.1"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},  {1e21, "1e+21"},       {-2.5e-8, "-2.5e-8"},
      {123456789012345680000.0, "123456789012345680000"}, {1e100, "1e+100"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendShortestDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
  }
}
