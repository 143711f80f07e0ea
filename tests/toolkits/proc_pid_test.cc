// The process reader and the socket-table reader: pure parsers by tables of cases, readers over
// the fixture tree tests/testdata/host/process_basic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkits/sys/net_sockets.h"
#include "toolkits/sys/proc_pid.h"

namespace {

// The readers below take their files from this fixture root, not from the live system.
const HostPaths kHost = HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/process_basic");

// head is "<pid> (<name>)"; tail adds fields past rss, which the parser accepts.
std::string Stat(const std::string& head, const std::string& tail = "") {
  // Fields 3..24 after the name; utime 14 = 7, stime 15 = 3, starttime 22 = 900, rss 24 = 12.
  return head + " S 1 1 1 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 900 1000 12" + tail;
}

}  // namespace

TEST(ProcPid, ParsePidStat) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string comm;
  };
  // The name runs from the first "(" to the last ")", so "(a) (b c))" yields "a) (b c)". The "bad
  // number" case has every field present and fails only on the "x" where ppid belongs.
  const Case cases[] = {
      {"plain", Stat("42 (bash)", " 0 0 0\n"), true, "bash"},
      {"blanks and parens in name", Stat("42 (a) (b c))"), true, "a) (b c)"},
      {"empty name", Stat("42 ()"), true, ""},
      {"cut short", "42 (bash) S 1 1 1", false, ""},
      {"no name", "42 bash S 1", false, ""},
      {"bad number", "42 (bash) S x 1 1 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 900 1000 12", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParsePidStat(c.in);
    ASSERT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().code, Errc::kInvalid);
      continue;
    }
    // Every accepted case shares the fields that Stat writes, so utime 7 plus stime 3 gives 10.
    EXPECT_EQ(s->Pid, 42);
    EXPECT_EQ(s->Comm, c.comm);
    EXPECT_EQ(s->State, 'S');
    EXPECT_EQ(s->Ppid, 1);
    EXPECT_EQ(s->Utime + s->Stime, 10u);
    EXPECT_EQ(s->StartTime, 900u);
    EXPECT_EQ(s->RssPages, 12);
  }
}

TEST(ProcPid, ParseCmdline) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  // Trailing NULs are dropped and the rest is split at each NUL. "a\0\0b\0" keeps the empty
  // argument between a and b, four padding NULs after a title leave one argument, and input with
  // no NUL is a single argument.
  const Case cases[] = {
      {std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 30), V{"/usr/sbin/nginx", "-g", "daemon off;"}},
      {"", V{}},
      {"worker: main process", V{"worker: main process"}},  // rewritten, no NUL at all
      {std::string("a\0\0b\0", 5), V{"a", "", "b"}},
      {std::string("a\0b", 3), V{"a", "b"}},  // last argument without its NUL
      {std::string("nginx: worker process\0\0\0\0", 25), V{"nginx: worker process"}},  // padded title
      {std::string("a\0", 2), V{"a"}},                  // one trailing NUL
      {std::string("a\0\0\0b\0\0", 7), V{"a", "", "", "b"}},  // empty arguments in the middle kept
      {std::string("\0\0\0", 3), V{}},                // nothing but padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseCmdline(c.in), c.want);
  }
}

TEST(ProcPid, ParseSmallFiles) {
  // The second field, resident pages, is returned; fewer than two fields, or a non-number there,
  // fails.
  EXPECT_EQ(*ParseStatmResident("2441 2560 100 20 0 300 0\n"), 2560u);
  EXPECT_FALSE(ParseStatmResident("2441\n").ok());
  EXPECT_FALSE(ParseStatmResident("2441 x 1\n").ok());
  // The second Uid value, 33, is returned; a Uid line with only one value fails.
  EXPECT_EQ(*ParseStatusUid("Name:\tx\nUid:\t1000\t33\t33\t33\nGid:\t1\n"), 33u);
  EXPECT_FALSE(ParseStatusUid("Name:\tx\n").ok());
  EXPECT_FALSE(ParseStatusUid("Uid:\t1000\n").ok());
  // Only a line whose key is exactly "btime" counts, so "btimex" fails.
  EXPECT_EQ(*ParseBootTime("cpu 1 2\nbtime 1700000000\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2\nbtimex 5\n").ok());
  // A line without enough fields and a line with an empty name are skipped. A repeated uid keeps
  // its first name, so uid 0 stays "root".
  auto users = ParsePasswd("root:x:0:0::/:/bin/sh\nbad\nnobody:x:65534:65534::/:/bin/false\n"
                           "dup:x:0:0::/:/bin/sh\n:x:5:5::/:/bin/sh\n");
  EXPECT_EQ(users, (std::map<uint32_t, std::string>{{0, "root"}, {65534, "nobody"}}));
}

TEST(ProcPid, CreateTimeAndRss) {
  PidStat s;
  s.StartTime = 250;  // 2.5 s after boot at 100 ticks per second
  s.RssPages = 3;
  // A boot time of 1700000000 s is 1700000000000 ms, and 250 ticks at 100 per second add 2500 ms.
  EXPECT_EQ(CreateTimeMs(s, 1700000000, 100), 1700000002500);
  {
    // Fields from a corrupt or hostile file saturate instead of overflowing.
    PidStat huge;
    // These ticks would overflow when turned into milliseconds, so the result stops at INT64_MAX;
    // a boot time of INT64_MAX seconds stops there too.
    huge.StartTime = 18446744073705000000u;
    EXPECT_EQ(CreateTimeMs(huge, 1700000000, 100), INT64_MAX);
    EXPECT_EQ(CreateTimeMs(PidStat{}, INT64_MAX, 100), INT64_MAX);
    EXPECT_EQ(CreateTimeMs(PidStat{}, 5, 0), 5000);  // no tick rate: the kernel's 100 assumed
  }
  // 3 pages of 4096 bytes are 12288 bytes.
  EXPECT_EQ(RssBytes(s, 4096), 12288u);
}

TEST(ProcPid, ReadersOnFixtureTree) {
  auto pids = ListPids(kHost);
  ASSERT_TRUE(pids.ok()) << pids.error().text;
  // The comparison is exact, so the pids come back sorted in ascending order.
  EXPECT_EQ(*pids, (std::vector<int32_t>{1, 2, 3, 100, 101, 200, 201, 300, 400, 500, 666}));
  // ListTasks gives the thread ids of pid 200, the pid itself included.
  EXPECT_EQ(*ListTasks(kHost, 200), (std::vector<int32_t>{200, 203, 204}));

  auto st = ReadPidStat(kHost, 100);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Comm, "nginx");
  EXPECT_EQ(st->Utime + st->Stime, 300u);
  EXPECT_EQ(*ReadCmdline(kHost, 100), (std::vector<std::string>{"/usr/sbin/nginx", "-g", "daemon off;"}));
  EXPECT_EQ(*ReadUid(kHost, 100), 33u);
  // Resident pages from statm, 2560 here, multiplied by the page size of the machine running the
  // test.
  EXPECT_EQ(*ReadRssBytes(kHost, 100), 2560u * static_cast<uint64_t>(PageSize()));
  EXPECT_EQ(*ReadBootTime(kHost), 1700000000);
  EXPECT_EQ(*CountOpenFds(kHost, 100), 3);
  EXPECT_EQ(CountFdEntries(kHost, 100), 5);  // "." and ".." included
  EXPECT_EQ(*CountOpenFds(kHost, 200), 4);   // socket links count too

  // Listed, then gone: every reader says so by kind.
  EXPECT_EQ(ReadPidStat(kHost, 666).error().code, Errc::kNotFound);
  EXPECT_EQ(ReadCmdline(kHost, 666).error().code, Errc::kNotFound);
  EXPECT_EQ(ListTasks(kHost, 666).error().code, Errc::kNotFound);
  EXPECT_EQ(CountOpenFds(kHost, 666).error().code, Errc::kNotFound);
  // Unlike CountOpenFds, CountFdEntries returns a plain number and gives 0 for a directory that is
  // gone.
  EXPECT_EQ(CountFdEntries(kHost, 666), 0);
  EXPECT_EQ(ListPids(HostPaths::FromRoot("/nonexistent-root")).error().code, Errc::kNotFound);
}

// The port is hex after the colon of local_address: 0016 is 22, 1F90 is 8080 and 0035 is 53. For
// TCP only state 0A counts. For UDP every socket with a nonzero port counts whatever its state, so
// both 07 and 01 add to 53.
TEST(NetSockets, AddBoundPorts) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  struct Case {
    const char* name;
    std::string table;
    bool tcp;
    PortCounts want;
  };
  const Case cases[] = {
      {"listen counts", header + "   0: 00000000:0016 00000000:0000 0A 0:0 0:0 0 0 0 1\n", true, {{22, 1}}},
      {"established and time-wait do not",
       header + "   0: 0100007F:1F90 0100007F:C350 01 0\n   1: 0100007F:1F90 0100007F:C351 06 0\n",
       true, {}},
      {"udp: every bound socket",
       header + "  10: 3500007F:0035 00000000:0000 07 0\n  11: 0100007F:0035 0200007F:1234 01 0\n",
       false, {{53, 2}}},
      {"ipv6 address",
       header + "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 0\n",
       true, {{8080, 1}}},
      {"garbage lines skipped", header + "junk\n   0: nohex:zz 0 0A\n   1: 00000000:0050\n", true, {}},
      {"port 0 is not bound", header + "   0: 00000000:0000 00000000:0000 07 0\n", false, {}},
      {"empty", "", true, {}},
  };
  // got starts empty for each case. Lines that do not parse add nothing, including a line cut off
  // before its state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortCounts got;
    AddBoundPorts(c.table, c.tcp, got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetSockets, BoundPortsOnFixtureTree) {
  auto counts = BoundPorts(kHost);
  ASSERT_TRUE(counts.ok());
  // 22: IPv4 and IPv6 listeners; 53: UDP on both; 9000 listening; 8080 only connections.
  EXPECT_EQ(*counts, (PortCounts{{22, 2}, {53, 2}, {9000, 1}}));
  // With no socket tables under the root, the call fails instead of returning empty counts.
  EXPECT_FALSE(BoundPorts(HostPaths::FromRoot("/nonexistent-root")).ok());
}
