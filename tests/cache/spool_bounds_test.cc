// The spool's bounds (resend.maxsize, resend.minfree) and its failed writes, on real files in
// temporary directories; the file that survives is replayed to the upstream simulator.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "cache/spool.h"
#include "cache_test_util.h"
#include "upstream_received.h"
#include "support/json_view.h"
#include "upstream_sim.h"

using namespace cachetest;

namespace {

std::string Name(int64_t t) { return std::to_string(t); }

int64_t Bytes(const std::vector<MetricValue>& samples) {
  std::string text;
  for (const auto& m : samples) AppendSpoolLine(text, m);
  return static_cast<int64_t>(text.size());
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Records that an earlier replay had the first `lines` lines of a spool file acknowledged.
void MarkAcknowledged(const std::string& path, int lines) {
  const std::string text = Slurp(path);
  size_t offset = 0;
  for (int i = 0; i < lines; ++i) offset = text.find('\n', offset) + 1;
  std::ofstream(path + ".sent") << offset << "\n";
}

int64_t DirBytes(const std::string& dir) {
  int64_t sum = 0;
  for (const auto& n : ListNames(dir)) {
    if (ParseSpoolName(n)) sum += FileSize(dir + "/" + n);
  }
  return sum;
}

PipelineOptions Opts(FakeClock& clock, ScriptedUpstream* up = nullptr) {
  PipelineOptions o;
  if (up) o.sender = up->sender();
  o.pause_unit = std::chrono::milliseconds(0);
  o.now = clock.fn();
  return o;
}

const char kRemoved[] = "[cache][storeThroughBuff] spool bound reached";
const char kDropped[] = "[cache][storeThroughBuff] batch of ";

}  // namespace

TEST(SpoolBounds, OldestFilesGoFirstAndTheNewestIsReplayedIntact) {
  TempDir tmp;
  const std::string dir = tmp / "spool";
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start().ok());
  Install({.splittime = 60, .datadir = dir, .transfer_addr = sim.Address()});
  std::filesystem::create_directories(dir);
  FakeClock clock;
  const int64_t t = clock.t;
  const std::string a = dir + "/" + Name(t - 300), b = dir + "/" + Name(t - 200),
                    c = dir + "/" + Name(t - 100), d = dir + "/" + Name(t);
  WriteSpool(a, Samples(0, 100));
  WriteSpool(b, Samples(100, 50));
  WriteSpool(c, Samples(200, 20));
  // b's first 30 lines were acknowledged by an earlier replay: 20 samples are still in it.
  MarkAcknowledged(b, 30);

  const auto x = Samples(300, 10), y = Samples(400, 10), z = Samples(500, 2000);
  PipelineOptions o = Opts(clock);  // the real transfer client
  o.spool_max_bytes = FileSize(b) + FileSize(c) + Bytes(x);
  Spool spool(o);
  auto& log = LogFile::Get();
  const size_t removed0 = log.Count(kRemoved), dropped_lines0 = log.Count(kDropped);
  const int64_t dropped0 = GetSpoolDroppedNum(), lost0 = GetSpoolLostNum();

  // x fits once the oldest file is gone.
  spool.Store(dir, x);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t - 200), Name(t - 200) + ".sent",
                                                      Name(t - 100), Name(t)}));
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 100);
  EXPECT_EQ(spool.SpoolBytes(dir), DirBytes(dir));
  EXPECT_EQ(spool.SpoolBytes(dir), o.spool_max_bytes);
  // y takes the next oldest, counted from its acknowledged offset, with its progress file.
  spool.Store(dir, y);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t - 100), Name(t)}));
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 120);
  EXPECT_EQ(spool.SpoolBytes(dir), DirBytes(dir));
  // z does not fit even with only the current file left: c goes, then z is dropped.
  spool.Store(dir, z);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t)}));
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 120 + 20 + 2000);
  EXPECT_EQ(GetSpoolLostNum(), lost0);
  EXPECT_EQ(spool.SpoolBytes(dir), Bytes(x) + Bytes(y));
  EXPECT_EQ(FileSize(d), Bytes(x) + Bytes(y));
  // One warning per removed file, naming it, its bytes and its samples; one for the batch.
  EXPECT_EQ(log.Count(kRemoved), removed0 + 3);
  EXPECT_EQ(log.Count(a + ", " + std::to_string(Bytes(Samples(0, 100))) + " bytes, 100 samples"), 1u);
  EXPECT_EQ(log.Count(kDropped), dropped_lines0 + 1);
  // The warning says what stayed: only the file being written.
  EXPECT_EQ(log.Count("left in the directory: " + Name(t) + " (" +
                      std::to_string(Bytes(x) + Bytes(y)) + " bytes, being written)"),
            1u);

  // The surviving file goes to the transfer service whole.
  clock.Advance(61);
  spool.ReplayPass(dir);
  std::vector<MetricValue> want = x;
  want.insert(want.end(), y.begin(), y.end());
  EXPECT_EQ(Received(sim), want);
  EXPECT_TRUE(ListNames(dir).empty());
  EXPECT_EQ(spool.SpoolBytes(dir), 0);
}

TEST(SpoolBounds, FileBeingReplayedGoesOnlyInItsTurn) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  FakeClock clock;
  const int64_t t = clock.t;
  WriteSpool(dir + "/" + Name(t - 300), Samples(0, 40));
  WriteSpool(dir + "/" + Name(t - 200), Samples(100, 40));
  WriteSpool(dir + "/" + Name(t - 100), Samples(200, 40));  // the newest: replayed first
  const auto x = Samples(300, 5);
  PipelineOptions o = Opts(clock, &up);
  o.spool_max_bytes = FileSize(dir + "/" + Name(t - 100)) + Bytes(x);
  Spool spool(o);
  const int64_t dropped0 = GetSpoolDroppedNum();
  up.Hold(true);
  std::thread pass([&] { spool.ReplayPass(dir); });
  ASSERT_TRUE(up.WaitForCallers(1));
  // The writer needs the room of two files; the one on its way upstream stays.
  spool.Store(dir, x);
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t - 100), Name(t)}));
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 80);
  up.Hold(false);
  pass.join();
  EXPECT_EQ(up.received(), Samples(200, 40));
  EXPECT_EQ(ListNames(dir), (std::vector<std::string>{Name(t)}));
  EXPECT_EQ(spool.SpoolBytes(dir), Bytes(x));
}

// The transfer service is down and the replay keeps retrying the chunk of a stale file that
// nearly fills resend.maxsize: newer batches still get the room; the stale file goes and its
// replay is abandoned.
TEST(SpoolBounds, AStaleFileUnderReplayGivesWayToNewerData) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  ScriptedUpstream up;
  up.fail = true;
  FakeClock clock;
  const int64_t t = clock.t;
  const std::string stale = dir + "/" + Name(t - 300);
  WriteSpool(stale, Samples(0, 2500));  // three chunks; the first never gets through
  const auto x = Samples(5000, 20), y = Samples(6000, 20);
  PipelineOptions o = Opts(clock, &up);
  o.spool_max_bytes = FileSize(stale) + Bytes(x) / 2;
  Spool spool(o);
  auto& log = LogFile::Get();
  const int64_t dropped0 = GetSpoolDroppedNum();
  const size_t abandoned0 = log.Count("(its replay is abandoned)");
  std::thread pass([&] { spool.ReplayPass(dir); });
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 6; }));  // retried through several rounds
  spool.Store(dir, x);
  pass.join();  // the replay gives up the file it lost
  EXPECT_EQ(ListNames(dir), std::vector<std::string>{Name(t)});
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 2500);
  EXPECT_EQ(log.Count("(its replay is abandoned)"), abandoned0 + 1);
  spool.Store(dir, y);
  EXPECT_EQ(GetSpoolDroppedNum() - dropped0, 2500);
  EXPECT_EQ(spool.SpoolBytes(dir), DirBytes(dir));
  // Back up: the newest data arrives.
  up.fail = false;
  clock.Advance(61);
  spool.ReplayPass(dir);
  std::vector<MetricValue> want = x;
  want.insert(want.end(), y.begin(), y.end());
  EXPECT_EQ(up.received(), want);
  EXPECT_TRUE(ListNames(dir).empty());
}

// Files removed behind the spool's back: the bound is applied to the bytes on the disk.
TEST(SpoolBounds, ByteTotalIsRecountedAtTheBound) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  FakeClock clock;
  const auto x = Samples(0, 40), y = Samples(100, 30);
  PipelineOptions o = Opts(clock);
  o.spool_max_bytes = Bytes(x) + Bytes(y);
  ASSERT_LE(2 * Bytes(y), o.spool_max_bytes);
  Spool spool(o);
  const int64_t dropped0 = GetSpoolDroppedNum();
  spool.Store(dir, x);
  ASSERT_EQ(spool.SpoolBytes(dir), Bytes(x));
  ASSERT_EQ(std::remove((dir + "/" + Name(clock.t)).c_str()), 0);  // an operator cleans up
  clock.Advance(61);  // the next batch starts a new file
  spool.Store(dir, y);
  spool.Store(dir, y);  // fits only because the removed file no longer counts
  EXPECT_EQ(ListNames(dir), std::vector<std::string>{Name(clock.t)});
  EXPECT_EQ(GetSpoolDroppedNum(), dropped0);
  EXPECT_EQ(spool.SpoolBytes(dir), 2 * Bytes(y));
  EXPECT_EQ(spool.SpoolBytes(dir), DirBytes(dir));
}

TEST(SpoolBounds, ExpiredFilesAreLoggedAndCounted) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .retention = 3600, .datadir = dir});
  FakeClock clock;
  const int64_t t = clock.t;
  const std::string old = dir + "/" + Name(t - 4000), young = dir + "/" + Name(t - 100);
  WriteSpool(old, Samples(0, 50));
  WriteSpool(young, Samples(100, 5));
  // 20 of the old file's lines were acknowledged before.
  MarkAcknowledged(old, 20);
  const int64_t size = FileSize(old);
  Spool spool(Opts(clock));
  auto& log = LogFile::Get();
  const int64_t expired0 = GetSpoolExpiredNum(), dropped0 = GetSpoolDroppedNum();
  EXPECT_EQ(spool.getFileNameArr(t, dir), std::vector<int64_t>{t - 100});
  EXPECT_EQ(ListNames(dir), std::vector<std::string>{Name(t - 100)});
  EXPECT_EQ(GetSpoolExpiredNum() - expired0, 30);
  EXPECT_EQ(GetSpoolDroppedNum(), dropped0);
  EXPECT_EQ(log.Count("[cache][getFileNameArr] spool file " + old + " expired"), 1u);
  EXPECT_EQ(log.Count(std::to_string(size) + " bytes, 30 samples not acknowledged"), 1u);
}

TEST(SpoolBounds, FreeSpaceBound) {
  struct Case {
    const char* name;
    double minfree;
    // Free bytes of a 1,000,000-byte file system that the write would leave, given the size
    // of the oldest spool file.
    std::function<uint64_t(int64_t oldest)> avail;
    std::vector<int> kept;  // which of the three old files stay (by index)
    int64_t dropped;
    bool written;
  } cases[] = {
      {"plenty", 5, [](int64_t) { return 900000; }, {0, 1, 2}, 0, true},
      // 1 byte short of 5 % until the oldest file is gone.
      {"the oldest makes room", 5, [](int64_t oldest) { return 50000 - oldest + 1; }, {1, 2}, 40,
       true},
      {"3 % free: everything goes", 5, [](int64_t) { return 30000; }, {}, 120 + 5, false},
      {"no free-space bound", 0, [](int64_t) { return 0; }, {0, 1, 2}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    Install({.splittime = 60, .datadir = dir, .minfree = c.minfree});
    FakeClock clock;
    const int64_t t = clock.t;
    std::vector<std::string> old;
    for (int i = 0; i < 3; ++i) {
      old.push_back(Name(t - 300 + 100 * i));
      WriteSpool(dir + "/" + old.back(), Samples(100 * i, 40));
    }
    const int64_t oldest = FileSize(dir + "/" + old[0]);
    const auto x = Samples(300, 5);
    PipelineOptions o = Opts(clock);
    // Free space before the write; the write must leave 5 % (50,000 bytes).
    o.spool_space = [&](const std::string&) -> Result<FsSpace> {
      return FsSpace{1000000, c.avail(oldest) + Bytes(x)};
    };
    Spool spool(o);
    const int64_t dropped0 = GetSpoolDroppedNum();
    spool.Store(dir, x);
    std::vector<std::string> want;
    for (int i : c.kept) want.push_back(old[i]);
    want.push_back(Name(t));
    EXPECT_EQ(ListNames(dir), want);
    EXPECT_EQ(GetSpoolDroppedNum() - dropped0, c.dropped);
    EXPECT_EQ(FileSize(dir + "/" + Name(t)), c.written ? Bytes(x) : 0);
    EXPECT_EQ(spool.SpoolBytes(dir), DirBytes(dir));
  }
}

// A write cut short by the file size limit (as by a full disk): the batch is counted as lost,
// the file keeps only whole lines, and the next batch is written. Runs in a child process,
// whose limit and counters are its own.
// The file-size limit is per process, so the writes under it run in a process of their own:
// this test binary started afresh (spawned, not forked: a fork of a process with threads may
// inherit a lock held by one of them) for the test below, which does nothing when run alone.
TEST(SpoolBounds, WritesUnderAFileSizeLimit) {
  const char* dir_env = std::getenv("SPOOL_BOUNDS_FSIZE_DIR");
  if (!dir_env) GTEST_SKIP() << "started by FailedWriteIsCountedAndCutBack";
  const std::string dir = dir_env;
  Install({.splittime = 60, .datadir = dir});
  FakeClock clock;
  const std::string path = dir + "/" + Name(clock.t);
  Spool spool(Opts(clock));
  spool.Store(dir, Samples(0, 5));
  const int64_t size0 = FileSize(path);
  ASSERT_EQ(size0, Bytes(Samples(0, 5)));
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(size0 + 150);  // room for part of one more line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int64_t lost0 = GetSpoolLostNum();
  spool.Store(dir, Samples(5, 20));
  EXPECT_EQ(GetSpoolLostNum() - lost0, 20);
  EXPECT_EQ(FileSize(path), size0);
  EXPECT_EQ(spool.SpoolBytes(dir), size0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  spool.Store(dir, Samples(25, 3));
  EXPECT_EQ(GetSpoolLostNum() - lost0, 20);
  EXPECT_EQ(spool.SpoolBytes(dir), FileSize(path));
}

TEST(SpoolBounds, FailedWriteIsCountedAndCutBack) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Install({.splittime = 60, .datadir = dir});
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=SpoolBounds.WritesUnderAFileSizeLimit";
  const std::string env_dir = "SPOOL_BOUNDS_FSIZE_DIR=" + dir;
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                          nullptr};
  std::vector<char*> envp{const_cast<char*>(env_dir.c_str())};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the writes under the limit failed (see above)";
  // The file holds the two whole batches and replays without a broken line.
  FakeClock clock;
  ScriptedUpstream up;
  Spool spool(Opts(clock, &up));
  clock.Advance(61);
  const int64_t failed0 = GetUnmarshalFailedNum();
  spool.ReplayPass(dir);
  std::vector<MetricValue> want = Samples(0, 5);
  for (auto& m : Samples(25, 3)) want.push_back(m);
  EXPECT_EQ(up.received(), want);
  EXPECT_EQ(GetUnmarshalFailedNum(), failed0);
}
