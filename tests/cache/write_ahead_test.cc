// The sample queue's write-ahead file on real files: what it holds at any moment is what a
// killed agent had accepted and not settled, and the next start moves exactly that to the spool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cache/write_ahead.h"
#include "cache_test_util.h"

using namespace cachetest;

namespace {

// The samples of the spool files of dir, oldest file first.
std::vector<MetricValue> Spooled(const std::string& dir) {
  std::vector<MetricValue> out;
  MetricValueReader reader;
  for (const auto& n : ListNames(dir)) {
    if (!ParseSpoolName(n)) continue;
    std::string text = Slurp(dir + "/" + n);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      auto m = reader.Parse(std::string_view(text).substr(pos, nl - pos));
      EXPECT_TRUE(m.ok());
      if (m) out.push_back(*m);
      pos = nl + 1;
    }
  }
  return out;
}

// A copy of dir as a killed agent would leave it.
std::string Snapshot(const std::string& dir, const std::string& to) {
  std::filesystem::copy(dir, to, std::filesystem::copy_options::recursive);
  return to;
}

PipelineOptions Opts(FakeClock& clock, ScriptedUpstream* up) {
  PipelineOptions o;
  o.sender = up->sender();
  o.pause_unit = std::chrono::milliseconds(0);
  o.now = clock.fn();
  return o;
}

// What the next start after a kill makes of dir: a copy of it (in copy) whose write-ahead
// segments a fresh spool has recovered at the clock's time. Returns how many samples it moved.
size_t RecoverCopy(const std::string& dir, const std::string& copy, FakeClock& clock) {
  Snapshot(dir, copy);
  ScriptedUpstream none;
  Spool spool(Opts(clock, &none));
  return spool.RecoverWriteAhead(copy);
}

}  // namespace

TEST(WriteAhead, HoldsWhatIsNotSettledAndLetsGoOfTheRest) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.datadir = dir});
  WriteAhead wal(dir, 1);
  wal.Append(Samples(0, 3));
  wal.Append(Samples(3, 4));
  EXPECT_EQ(ListNames(dir), std::vector<std::string>{"wal.1"});
  EXPECT_EQ(CountLines(Slurp(dir + "/wal.1")), 7u);
  EXPECT_EQ(wal.appended(), 7u);
  // The first five settled: the segment records where the rest starts.
  wal.Settle(5);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{"wal.1", "wal.1.sent"}));
  // A start after a kill now moves the two unsettled samples to the spool.
  TempDir copy;
  const std::string dead = copy / "spool";
  FakeClock clock;
  EXPECT_EQ(RecoverCopy(dir, dead, clock), 2u);
  EXPECT_EQ(Spooled(dead), Samples(5, 2));
  EXPECT_EQ(ListNames(dead), std::vector<std::string>{std::to_string(clock.t)});
  // Everything settled: nothing stays; the next pass starts a new segment.
  wal.Settle(7);
  EXPECT_TRUE(ListNames(dir).empty());
  wal.Append(Samples(7, 1));
  EXPECT_EQ(ListNames(dir), std::vector<std::string>{"wal.2"});
  // Settling is by number: an older number changes nothing.
  wal.Settle(3);
  EXPECT_EQ(wal.settled(), 7u);
}

TEST(WriteAhead, SegmentsRollOverAndGoOnceSettled) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.datadir = dir});
  WriteAhead wal(dir, 5);
  // About 1.2 MB in one pass: the segment is full after it.
  const auto big = Samples(0, 12000);
  wal.Append(big);
  wal.Append(Samples(20000, 10));
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{"wal.5", "wal.6"}));
  wal.Settle(12000 + 4);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{"wal.6", "wal.6.sent"}));
  FakeClock clock;
  TempDir copy;
  const std::string dead = copy / "spool";
  EXPECT_EQ(RecoverCopy(dir, dead, clock), 7u);
  EXPECT_EQ(Spooled(dead), Samples(20004, 6));
}

TEST(WriteAhead, NothingIsWrittenWhenResendIsOff) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.resend = false, .datadir = dir});
  WriteAhead wal(dir, 1);
  wal.Append(Samples(0, 3));
  EXPECT_TRUE(ListNames(dir).empty());
  wal.Settle(3);
  EXPECT_EQ(wal.settled(), 3u);
}

// The pipeline with its write-ahead file: while a send hangs (the transfer service does not
// answer), a kill would leave every queued and batched sample on disk; once the batch is
// acknowledged the file lets go of it.
TEST(WriteAhead, PipelineKeepsEveryAcceptedSampleUntilItIsSettled) {
  TempDir tmp;
  const std::string dir = tmp / "spool";
  Install({.size = 10, .frequency = 3600, .queuelen = 100, .datadir = dir});
  FakeClock clock;
  ScriptedUpstream up;
  ReceiveData rd(100, Opts(clock, &up));
  rd.StartWriteAhead(dir);
  rd.StoreMetricValue(100);
  up.Hold(true);
  // Passes of 4: the third fills the batch of 10, whose send hangs; later passes queue up.
  for (int p = 0; p < 6; ++p) ASSERT_EQ(rd.EnqueuePass(Samples(p * 4, 4)), 4u);
  ASSERT_TRUE(up.WaitForCallers(1));
  ASSERT_TRUE(WaitUntil([&] { return rd.write_ahead()->appended() == 24; }));
  {
    TempDir copy;
    const std::string dead = copy / "spool";
    FakeClock later;
    RecoverCopy(dir, dead, later);
    EXPECT_EQ(Spooled(dead), Samples(0, 24));  // the batch on the wire included
  }
  up.Hold(false);
  // The first batch (0-9) is acknowledged, the second (10-19) too once full; 20-23 wait.
  ASSERT_TRUE(WaitUntil([&] { return up.received().size() == 20; }));
  ASSERT_TRUE(WaitUntil([&] { return rd.write_ahead()->settled() == 20; }));
  TempDir copy;
  const std::string dead = copy / "spool";
  FakeClock later;
  RecoverCopy(dir, dead, later);
  EXPECT_EQ(Spooled(dead), Samples(20, 4));
  // A batch that fails three times is spooled: settled as well.
  up.fail = true;
  ASSERT_EQ(rd.EnqueuePass(Samples(24, 6)), 6u);
  ASSERT_TRUE(WaitUntil([&] { return rd.write_ahead()->settled() == 30; }));
  EXPECT_EQ(Spooled(dir), Samples(20, 10));
  const auto names = ListNames(dir);
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.rfind("wal.", 0) == 0; }));
}
