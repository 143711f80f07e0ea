// The agent's own process readers: parsers by tables of cases, readers on a fixture tree.
#include <gtest/gtest.h>

#include <limits>

#include "toolkits/sys/self_process.h"

namespace {

TEST(SelfProcess, ParsePidStat) {
  // From field 3 on: utime (14) is 250, stime (15) is 150, num_threads (20) is 7, starttime (22)
  // is 360000, vsize (23) is 25165824 and rss (24) is 2560. More fields follow, and the parser
  // accepts them.
  const std::string tail =
      " S 1 2 3 0 -1 4194560 10 0 0 0 250 150 0 0 20 0 7 0 360000 25165824 2560 "
      "18446744073709551615 1 1 0 0";
  struct Case {
    std::string name, text;
    bool ok;
    PidStat want;
  } cases[] = {
      {"plain", "42 (agent)" + tail, true,
       {.Pid = 42, .Comm = "agent", .State = 'S', .Ppid = 1, .Utime = 250, .Stime = 150,
        .StartTime = 360000, .NumThreads = 7, .VsizeBytes = 25165824, .RssPages = 2560}},
      {"blanks and parens in the name", "42 (a (b) c)" + tail, true,
       {.Pid = 42, .Comm = "a (b) c", .State = 'S', .Ppid = 1, .Utime = 250, .Stime = 150,
        .StartTime = 360000, .NumThreads = 7, .VsizeBytes = 25165824, .RssPages = 2560}},
      {"no name", "42 agent" + tail, false, {}},
      {"short", "42 (agent) S 1 2 3", false, {}},
      {"not a number", "42 (agent) S 1 2 3 0 -1 4194560 10 0 0 0 x 150 0 0 20 0 7 0 360000 1 2", false,
       {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case marked not ok must fail: no name in parentheses, too few fields, or a non-number
    // where utime belongs.
    auto r = ParsePidStat(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      // The whole PidStat is compared, so every field the parser fills must match, not only the
      // name.
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SelfProcess, ParseBootTimeAndLimits) {
  EXPECT_EQ(*ParseBootTime("cpu 1 2\nbtime 1700000000\nprocesses 3\n"), 1700000000);
  // ParseBootTime fails when there is no btime line or when its value is not a number.
  EXPECT_FALSE(ParseBootTime("cpu 1 2\n").ok());
  EXPECT_FALSE(ParseBootTime("btime x\n").ok());

  // "unlimited" reads as the largest uint64.
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    ProcLimits want;
  } cases[] = {
      {"both", "Max open files            1024   4096   files\n"
               "Max address space         unlimited  unlimited  bytes\n", true, {1024, kMax}},
      {"numbers", "Max address space 8000 9000 bytes\nMax open files 5 6 files\n", true, {5, 8000}},
      {"missing address space", "Max open files 1024 4096 files\n", false, {}},
      {"garbage", "Max open files lots\nMax address space unlimited\n", false, {}},
  };
  // The soft limit, the first number, is taken from each line. The two lines may come in either
  // order, but both are required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseProcLimits(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SelfProcess, ReadersOnFixtureTree) {
  HostPaths host = HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/self_process");
  auto stat = ReadSelfStat(host);
  ASSERT_TRUE(stat.ok()) << stat.error().text;
  EXPECT_EQ(stat->Utime, 250u);
  EXPECT_EQ(stat->NumThreads, 7);
  EXPECT_EQ(*ReadBootTime(host), 1700000000);
  EXPECT_EQ(ReadSelfLimits(host)->max_open_files, 1024u);
  EXPECT_EQ(*CountSelfFds(host), 3);

  // Every reader fails when its files are absent under the root.
  HostPaths none = HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/no_such_root");
  EXPECT_FALSE(ReadSelfStat(none).ok());
  EXPECT_FALSE(ReadBootTime(none).ok());
  EXPECT_FALSE(ReadSelfLimits(none).ok());
  EXPECT_FALSE(CountSelfFds(none).ok());

  // The real process.
  HostPaths real = HostPaths::FromRoot("");
  ASSERT_TRUE(ReadSelfStat(real).ok());
  EXPECT_GE(ReadSelfStat(real)->NumThreads, 1);
  EXPECT_GT(*CountSelfFds(real), 2);
}

}  // namespace
