// The disk spool and its replay, on real files in temporary directories.
#include "cache/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "cache_test_util.h"

using namespace cachetest;

namespace {

// Sends go to the scripted upstream and file names and ages follow the fake clock. A zero pause
// unit lets retry loops spin without waiting.
PipelineOptions Opts(ScriptedUpstream& up, FakeClock& clock) {
  PipelineOptions o;
  o.sender = up.sender();
  o.pause_unit = std::chrono::milliseconds(0);
  o.now = clock.fn();
  return o;
}

// Spool files are named by the decimal second they were opened at, so expected names are built
// from clock.t.
std::string Name(int64_t t) { return std::to_string(t); }

}  // namespace

// With splittime 60, a Store goes to the current file while that file is young. At +30 s the same
// file takes the batch; at +90 s a file named t0+90 is opened.
TEST(Spool, FilesNamedBySecondAndRotatedBySplitTime) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/spool";  // created with its parents
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const int64_t t0 = clock.t;
  spool.Store(dir, Samples(0, 2));
  clock.Advance(30);
  spool.Store(dir, Samples(2, 2));  // same file
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t0)}));
  clock.Advance(60);
  spool.Store(dir, Samples(4, 1));  // 90 s after the first: a new file
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t0), Name(t0 + 90)}));
  EXPECT_EQ(CountLines(Slurp(dir + "/" + Name(t0))), 4u);
  EXPECT_EQ(CountLines(Slurp(dir + "/" + Name(t0 + 90))), 1u);
  // storeTimeStamp gives the name of the file the last Store wrote to, here the one opened at
  // t0+90.
  EXPECT_EQ(spool.storeTimeStamp(dir), t0 + 90);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + Name(t0)).c_str(), &st), 0);
  // The umask can only be read by setting it, so the old mask is put back at once. Under umask 022
  // the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // A fresh writer (a restart) keeps appending to the newest file while it is young enough.
  clock.Advance(10);
  // This runs at t0+100, when the newest file is only 10 s old, so a Spool with no state of its
  // own appends there instead of opening a file for t0+100.
  Spool again(Opts(up, clock));
  again.Store(dir, Samples(5, 1));
  EXPECT_EQ(ListNames(dir).size(), 2u);
  EXPECT_EQ(CountLines(Slurp(dir + "/" + Name(t0 + 90))), 2u);
}

TEST(Spool, EligibilityAndRetention) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .retention = 86400, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const int64_t now = clock.t;
  // Traced with splittime 60 and retention 86400: 50 s is too young and 61 s is eligible. 62 s
  // would be eligible but is marked as being written. 86400 s is still kept, and 86401 s is
  // deleted. The eligible names come back oldest first.
  for (int64_t age : {50, 61, 62, 86400, 86401}) WriteSpool(dir + "/" + Name(now - age), Samples(0, 1));
  spool.ModifyFileState(Name(now - 62), true);  // being written
  EXPECT_EQ(spool.getFileNameArr(now, dir), (std::vector<int64_t>{now - 86400, now - 61}));
  // The file past the retention time was deleted unsent.
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(now - 86400), Name(now - 62), Name(now - 61),
                                                      Name(now - 50)}));
  EXPECT_EQ(up.calls(), 0);
  // A directory that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(spool.getFileNameArr(now, tmp / "missing").empty());
}

TEST(Spool, ForeignEntriesAreReportedOnceAndLeftAlone) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  std::ofstream(dir + "/notes.txt") << "keep me";
  auto& log = LogFile::Get();
  const std::string kScan = "[cache][getFileNameArr] Invalid file Name: notes.txt, err: strconv.ParseInt: "
                            "parsing \"notes.txt\": invalid syntax";
  const std::string kWrite = "[cache][getDataFileName] Invalid file Name: notes.txt";
  // The log is shared by the whole test run, so only the growth of these counts is checked.
  size_t scans = log.Count(kScan), writes = log.Count(kWrite);
  // A batch written next to it gets a spool file of its own.
  spool.Store(dir, Samples(0, 3));
  // The write path, looking for the newest file to append to, names the foreign entry once.
  EXPECT_EQ(log.Count(kWrite), writes + 1);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(clock.t), "notes.txt"}));
  // After 61 s the spool file is older than splittime and can be replayed.
  clock.Advance(61);
  // The first pass sends and deletes the spool file; notes.txt sits through all three scans.
  for (int i = 0; i < 3; ++i) spool.ReplayPass(dir);
  // The first scan reports it; the repeats are counted and reported minutes later.
  EXPECT_EQ(log.Count(kScan), scans + 1);
  EXPECT_EQ(up.received(), Samples(0, 3));
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(Slurp(dir + "/notes.txt"), "keep me");
}

// The file named 100 s ago goes before the one named 200 s ago. Within a file, lines go in chunks
// of at most 1000, so 2500 lines give 1000, 1000 and 500.
TEST(Spool, ReplaySendsChunksOfAThousandNewestFileFirst) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const int64_t now = clock.t;
  WriteSpool(dir + "/" + Name(now - 200), Samples(0, 2500));
  WriteSpool(dir + "/" + Name(now - 100), Samples(5000, 10));
  spool.ReplayPass(dir);
  EXPECT_EQ(up.batch_sizes(), (std::vector<size_t>{10, 1000, 1000, 500}));
  auto got = up.received();
  ASSERT_EQ(got.size(), 2510u);
  EXPECT_EQ(std::vector<MetricValue>(got.begin(), got.begin() + 10), Samples(5000, 10));
  EXPECT_EQ(std::vector<MetricValue>(got.begin() + 10, got.end()), Samples(0, 2500));
  EXPECT_TRUE(ListNames(dir).empty());
  // Both files are gone, yet LatestFileName still gives now-100, so the Spool keeps that name
  // itself rather than reading the directory.
  EXPECT_EQ(spool.LatestFileName(dir), now - 100);
}

TEST(Spool, ExactMultipleOfAThousandEndsWithAnEmptyChunk) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  WriteSpool(dir + "/" + Name(clock.t - 100), Samples(0, 2000));
  spool.ReplayPass(dir);
  // 2000 lines give two full chunks and then one send of zero samples; the test pins that count.
  EXPECT_EQ(up.batch_sizes(), (std::vector<size_t>{1000, 1000, 0}));
  EXPECT_TRUE(ListNames(dir).empty());
}

// Keys match regardless of letter case ("metric", "VALUE", "tags" decode). A final line without a
// line feed still decodes; a torn final line counts as one failure.
TEST(Spool, UndecodableAndTornLinesAreCountedAndSkipped) {
  struct Case {
    std::string name;
    std::string middle;  // inserted after the first two samples
    std::string tail;    // after the last sample
    int64_t failed;
    size_t extra;  // samples decoded beyond the five valid ones
  } cases[] = {
      {"garbage line", "{not json\n", "", 1, 0},
      // Empty lines are what the writer leaves for a sample without a JSON form: skipped.
      {"empty line", "\n", "", 0, 0},
      {"empty lines at the end", "", "\n\n", 0, 0},
      {"wrong type", "{\"Metric\":\"x\",\"Timestamp\":\"soon\"}\n", "", 1, 0},
      {"torn last line", "", "{\"Metric\":\"sys.test.seq\",\"Endpoi", 1, 0},
      {"last line without line feed", "", MetricValueToJson(Sample(99)), 0, 1},
      {"other letter case", "{\"metric\":\"sys.test.seq\",\"VALUE\":1,\"tags\":\"i=98\"}\n", "", 0, 1},
  };
  // Each case builds five valid lines with the case's text after the second line and at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    Install({.splittime = 60, .datadir = dir});
    ScriptedUpstream up;
    FakeClock clock;
    Spool spool(Opts(up, clock));
    std::string text;
    // The valid lines come from AppendSpoolLine, so they have the writer's exact form.
    for (auto& m : Samples(0, 2)) AppendSpoolLine(text, m);
    text += c.middle;
    for (auto& m : Samples(2, 3)) AppendSpoolLine(text, m);
    text += c.tail;
    std::ofstream(dir + "/" + Name(clock.t - 100), std::ios::binary) << text;
    // The failure counter is process-wide, so only its growth over this pass is compared.
    const int64_t failed0 = GetUnmarshalFailedNum();
    spool.ReplayPass(dir);
    EXPECT_EQ(GetUnmarshalFailedNum() - failed0, c.failed);
    auto got = up.received();
    ASSERT_GE(got.size(), 5u);
    std::vector<MetricValue> want = Samples(0, 5);
    std::vector<MetricValue> valid;
    // Samples tagged i=98 or i=99 are the extras some cases decode; the rest must be the five
    // valid ones, in order.
    for (auto& m : got) {
      if (m.Tags != "i=98" && m.Tags != "i=99") valid.push_back(m);
    }
    EXPECT_EQ(valid, want);
    EXPECT_EQ(got.size(), 5u + c.extra);
    EXPECT_TRUE(ListNames(dir).empty());
  }
}

// A killed writer left a fragment without a line feed, and a restarted Store appends after it.
// Exactly one failure and all six samples are expected, so the new lines do not run into the
// fragment.
TEST(Spool, AppendingAfterATornLineKeepsEveryNewLine) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const std::string path = dir + "/" + Name(clock.t);
  WriteSpool(path, Samples(0, 3), "{\"Metric\":\"sys.te");  // the writer was killed here
  spool.Store(dir, Samples(3, 3));                           // a restarted writer appends
  clock.Advance(61);
  const int64_t failed0 = GetUnmarshalFailedNum();
  spool.ReplayPass(dir);
  EXPECT_EQ(GetUnmarshalFailedNum() - failed0, 1);
  EXPECT_EQ(up.received(), Samples(0, 6));
}

TEST(Spool, NonFiniteValueGivesAnEmptyLine) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  auto batch = Samples(0, 3);
  batch[1].Value = std::numeric_limits<double>::infinity();
  spool.Store(dir, batch);
  std::string text = Slurp(dir + "/" + Name(clock.t));
  // Infinity, like NaN, has no JSON form, so the middle sample leaves an empty line: "\n\n".
  EXPECT_EQ(text, MetricValueToJson(batch[0]) + "\n\n" + MetricValueToJson(batch[2]) + "\n");
}

// The replayed directory is the datadirgray one. received(true) is what the gray service got;
// calls() counts the main service and must stay 0.
TEST(Spool, GrayInThePathSendsToTheGrayService) {
  TempDir tmp;
  const std::string dir = tmp / "resend_gray";
  Install({.splittime = 60, .datadir = tmp / "resend", .datadirgray = dir, .gray = "g"});
  std::filesystem::create_directories(dir);
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  WriteSpool(dir + "/" + Name(clock.t - 100), Samples(0, 4));
  spool.ReplayPass(dir);
  EXPECT_EQ(up.received(true), Samples(0, 4));
  EXPECT_EQ(up.calls(), 0);
  EXPECT_TRUE(ListNames(dir).empty());
}

TEST(Spool, ReadErrorEndsTheFileAsNotSent) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  // An entry with a spool name that cannot be read as a file.
  const std::string bad = dir + "/" + Name(clock.t - 100);
  // The bad entry is named 100 s ago and the real file 200 s ago. Replay goes newest first, so a
  // pass reaches the directory first.
  std::filesystem::create_directories(bad);
  WriteSpool(dir + "/" + Name(clock.t - 200), Samples(0, 2));
  auto& log = LogFile::Get();
  // The expected log text has two blanks before "read file err".
  const std::string kLine = "[cache][ReadThroughBuff]  read file err: read " + bad + ": is a directory";
  size_t before = log.Count(kLine);
  EXPECT_FALSE(spool.ReadThroughBuff(bad));
  EXPECT_EQ(log.Count(kLine), before + 1);
  // The pass stops there: the older file waits, nothing is deleted.
  spool.ReplayPass(dir);
  EXPECT_EQ(up.calls(), 0);
  EXPECT_EQ(ListNames(dir).size(), 2u);
}

// 1500 lines make a first chunk of 1000, which the failing service never accepts.
TEST(Spool, StuckChunkIsRetriedUntilANewerFileIsEligible) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const int64_t t_old = clock.t - 100;
  WriteSpool(dir + "/" + Name(t_old), Samples(0, 1500));
  up.fail = true;
  const int64_t retries0 = GetTransferRetryNum();
  // While the transfer service is down the first chunk is retried; a newer file that becomes
  // eligible ends the pass without touching the file.
  std::thread pass([&] { spool.ReplayPass(dir); });
  // Twelve calls show the pass looping on the first chunk before the newer file exists.
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 12; }));
  // Named 70 s ago, this file is already older than splittime 60. It is eligible at once, and the
  // running pass leaves the old file.
  WriteSpool(dir + "/" + Name(clock.t - 70), Samples(2000, 5));
  pass.join();
  EXPECT_GE(GetTransferRetryNum() - retries0, 8);
  EXPECT_EQ(ListNames(dir).size(), 2u);
  // All 1500 lines are still there, so nothing was cut from the file.
  EXPECT_EQ(CountLines(Slurp(dir + "/" + Name(t_old))), 1500u);
  // Recovery: the next passes send the newest file first, then the old one in full.
  up.fail = false;
  // One pass sends the 5 newer samples first, then the old file's 1000 and 500.
  spool.ReplayPass(dir);
  EXPECT_TRUE(ListNames(dir).empty());
  auto got = up.received();
  ASSERT_EQ(got.size(), 1505u);
  EXPECT_EQ(std::vector<MetricValue>(got.begin(), got.begin() + 5), Samples(2000, 5));
  EXPECT_EQ(std::vector<MetricValue>(got.begin() + 5, got.end()), Samples(0, 1500));
}

TEST(Spool, EveryNumberTheWriterPrintsIsReadBack) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  // Integral values from 2^63 up to 1e21 are written as plain digits ("100000000000000000000").
  std::vector<MetricValue> batch = Samples(0, 7);
  // 2^63, 2^64, 1e20, 9.99e20 and -1e20 are integral and below 1e21. 1e21 and 123.5 cover the
  // cases on either side.
  const double values[] = {9223372036854775808.0, 18446744073709551616.0, 1e20, 9.99e20,
                           -1e20, 1e21, 123.5};
  for (size_t i = 0; i < batch.size(); ++i) batch[i].Value = values[i];
  spool.Store(dir, batch);
  // 1e20 is written as 21 plain digits, not in exponent form.
  EXPECT_NE(Slurp(dir + "/" + Name(clock.t)).find("\"Value\":100000000000000000000,"),
            std::string::npos);
  clock.Advance(61);
  const int64_t failed0 = GetUnmarshalFailedNum();
  spool.ReplayPass(dir);
  // Zero failures: digit strings too large for int64 still read back as the same doubles.
  EXPECT_EQ(GetUnmarshalFailedNum(), failed0);
  EXPECT_EQ(up.received(), batch);
}

TEST(Spool, UndecodableLineIsLoggedByItsFirstBytes) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  // The garbage line is 5001 bytes: one '#' and 5000 'g'.
  const std::string garbage = "#" + std::string(5000, 'g');
  WriteSpool(dir + "/" + Name(clock.t - 100), Samples(0, 1), garbage + "\n");
  auto& log = LogFile::Get();
  // Only the first 200 bytes of the line, '#' and 199 'g', appear in the log entry.
  const std::string head = "unmarshal failed, content: #" + std::string(199, 'g') + ", err=";
  size_t before = log.Count(head);
  spool.ReplayPass(dir);
  EXPECT_EQ(log.Count(head), before + 1);
  // No run of 201 'g' appears anywhere, so no other log line carries the full content either.
  EXPECT_EQ(log.Count(std::string(201, 'g')), 0u);
  EXPECT_EQ(up.received(), Samples(0, 1));
}

TEST(Spool, ReplayResumesAfterTheLastAcknowledgedChunk) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  const int64_t t_old = clock.t - 100;
  WriteSpool(dir + "/" + Name(t_old), Samples(0, 2500));
  // The first chunk is delivered, then the service goes down; a newer file ends the pass.
  up.Script({true});
  up.fail = true;
  std::thread pass([&] { spool.ReplayPass(dir); });
  // Six calls: the delivered chunk plus five failed tries of the second.
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 6; }));
  WriteSpool(dir + "/" + Name(clock.t - 70), Samples(9000, 5));
  pass.join();
  // The progress of the old file: the offset just past its first 1000 lines.
  std::string text = Slurp(dir + "/" + Name(t_old));
  size_t offset = 0;
  // The offset just past the 1000th line feed, where the second chunk starts.
  for (int i = 0; i < 1000; ++i) offset = text.find('\n', offset) + 1;
  // The progress file holds that byte offset in decimal and one line feed.
  EXPECT_EQ(Slurp(dir + "/" + Name(t_old) + ".sent"), std::to_string(offset) + "\n");

  // A new Spool (a restarted agent) goes on after the acknowledged chunk.
  up.fail = false;
  // The fresh Spool reads the progress file, so the first 1000 are not sent twice. 1000 earlier,
  // plus 5 from the newer file, plus the remaining 1500 makes 2505.
  Spool restarted(Opts(up, clock));
  restarted.ReplayPass(dir);
  EXPECT_TRUE(ListNames(dir).empty());
  auto got = up.received();
  ASSERT_EQ(got.size(), 2505u);
  EXPECT_EQ(std::vector<MetricValue>(got.begin(), got.begin() + 1000), Samples(0, 1000));
  EXPECT_EQ(std::vector<MetricValue>(got.begin() + 1000, got.begin() + 1005), Samples(9000, 5));
  EXPECT_EQ(std::vector<MetricValue>(got.begin() + 1005, got.end()), Samples(1000, 1500));
}

TEST(Spool, ProgressThatDoesNotFitTheFileIsIgnored) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& text)> progress;
  } cases[] = {
      {"beyond the end", [](const std::string& t) { return std::to_string(t.size() + 10); }},
      {"inside a line", [](const std::string& t) { return std::to_string(t.find('\n') + 5); }},
      {"not a number", [](const std::string&) { return std::string("soon"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    Install({.splittime = 60, .datadir = dir});
    ScriptedUpstream up;
    FakeClock clock;
    Spool spool(Opts(up, clock));
    const std::string path = dir + "/" + Name(clock.t - 100);
    WriteSpool(path, Samples(0, 20));
    // The progress file sits beside its spool file, with ".sent" appended to the name.
    std::ofstream(path + ".sent") << c.progress(Slurp(path));
    // A progress file whose spool file is gone is dropped by the scan.
    std::ofstream(dir + "/" + Name(clock.t - 300) + ".sent") << "10\n";
    spool.ReplayPass(dir);
    EXPECT_EQ(up.received(), Samples(0, 20));
    // An empty listing means both progress files went too: the ignored one and the one without a
    // spool file.
    EXPECT_TRUE(ListNames(dir).empty());
  }
}

TEST(Spool, EmptyDirectorySettingSpoolsNothing) {
  TempDir tmp;
  // An empty datadir means there is nowhere to spool.
  Install({.splittime = 60, .datadir = ""});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  auto& log = LogFile::Get();
  const std::string kLine = "[cache][startToStore] no spool directory is set";
  size_t before = log.Count(kLine);
  const int64_t lost0 = GetSpoolLostNum();
  const auto cwd = std::filesystem::current_path();
  // The working directory is moved to tmp, so a file made on an empty relative path would show up
  // in the check below.
  std::filesystem::current_path(tmp.path());
  spool.Store("", Samples(0, 3));
  spool.Store("", Samples(3, 2));
  std::filesystem::current_path(cwd);
  // All five samples of the two batches are counted as lost.
  EXPECT_EQ(GetSpoolLostNum() - lost0, 5);
  EXPECT_EQ(log.Count(kLine), before + 1);  // logged once, the repeat counted
  EXPECT_TRUE(ListNames(tmp.path()).empty());
  spool.ReplayPass("");
  EXPECT_EQ(up.calls(), 0);
}

TEST(Spool, VanishedDirectoryIsMadeAgainOnWrite) {
  TempDir tmp;
  const std::string dir = tmp / "spool";
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  spool.Store(dir, Samples(0, 2));
  std::filesystem::remove_all(dir);
  // Only 5 s have passed, so the old file would still take appends if it existed.
  clock.Advance(5);  // the current file would still take appends
  spool.Store(dir, Samples(2, 2));
  // The new file is named by the current second, t0+5, not after the file that vanished.
  ASSERT_EQ(ListNames(dir), (std::vector<std::string>{Name(clock.t)}));
  EXPECT_EQ(CountLines(Slurp(dir + "/" + Name(clock.t))), 2u);
}

TEST(Spool, EachDirectoryReplaysAgainstItsOwnNewestFile) {
  TempDir tmp;
  const std::string main_dir = tmp / "spool";
  const std::string gray_dir = tmp / "spool_gray";
  Install({.splittime = 60, .datadir = main_dir, .datadirgray = gray_dir, .gray = "g"});
  std::filesystem::create_directories(main_dir);
  std::filesystem::create_directories(gray_dir);
  ScriptedUpstream up;
  FakeClock clock;
  Spool spool(Opts(up, clock));
  // The main file is 200 s old with 1500 lines; the gray file is newer.
  WriteSpool(main_dir + "/" + Name(clock.t - 200), Samples(0, 1500));
  WriteSpool(gray_dir + "/" + Name(clock.t - 100), Samples(5000, 3));
  // The main service takes the first chunk, then fails for a while.
  up.Script({true});
  up.fail = true;
  // The main pass delivers one chunk and then retries the second on its own thread.
  std::thread main_pass([&] { spool.ReplayPass(main_dir); });
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 6; }));
  // Meanwhile the gray directory is replayed; its newest file is no business of the main one.
  spool.ReplayPass(gray_dir);
  EXPECT_EQ(up.received(true), Samples(5000, 3));
  int calls = up.calls();
  // The main pass keeps retrying: at least six more calls within 10 s.
  EXPECT_TRUE(WaitUntil([&] { return up.calls() >= calls + 6; }, std::chrono::seconds(10)));
  up.fail = false;
  main_pass.join();
  // The main pass went on with its stuck chunk and finished the file.
  EXPECT_TRUE(ListNames(main_dir).empty());
  // All 1500 arrive: 1000 before the outage and 500 after it.
  EXPECT_EQ(up.received(), Samples(0, 1500));
}
