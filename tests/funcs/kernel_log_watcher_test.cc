// The kernel-log watcher: the record file and the offset rule, and the watcher over a temporary
// file (new lines, restarts, rotation, replacement, truncation, the stop gate).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/file/file.h"
#include "funcs/kernel_log_watcher.h"
#include "kernel_log_test_util.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using klogtest::Rules;

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string Kernel(const std::string& words, int n = 0) {
  return "Mar 13 10:15:" + std::to_string(10 + n % 50) + " web01 kernel: [" +
         std::to_string(100 + n) + ".5] " + words;
}

// A kernel line of the day before Kernel's lines.
std::string OldKernel(const std::string& words, int n = 0) {
  return "Mar 12 09:00:" + std::to_string(10 + n % 50) + " web01 kernel: [" +
         std::to_string(100 + n) + ".5] " + words;
}

// The agent log of this test binary, in a temporary directory.
size_t LogCount(const std::string& text) {
  static TempDir dir;
  static const bool logging = [] {
    EXPECT_TRUE(TryInitLogger(dir.path(), "agent", ".log", 50, "DEBUG").ok());
    return true;
  }();
  (void)logging;
  FlushLogs(std::chrono::seconds(5));
  auto all = ToString(LoggerCurrentFile());
  size_t n = 0;
  if (!all) return 0;
  for (size_t p = all->find(text); p != std::string::npos; p = all->find(text, p + 1)) ++n;
  return n;
}

TEST(KernelLogRecord, AtomicReplaceWithMode0644) {
  TempDir dir;
  const std::string rec = dir / "kernel.record";
  mode_t old = ::umask(0);
  ASSERT_TRUE(readOrWriteData(rec, kRecordWrite, "line one").ok());
  ASSERT_TRUE(readOrWriteData(rec, kRecordWrite, "line two").ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto text = readOrWriteData(rec, kRecordRead);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "line two");
  EXPECT_FALSE(IsExist(rec + ".tmp"));
  auto bad = readOrWriteData(rec, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "bad option");
  EXPECT_FALSE(readOrWriteData(dir / "none", kRecordRead).ok());
  EXPECT_FALSE(readOrWriteData(dir / "no/such/dir", kRecordWrite, "x").ok());
  EXPECT_EQ(KernelRecordPath("/var/agent/log"), "/var/agent/log/kernel.record");
  EXPECT_EQ(KernelRecordPath(""), "log/kernel.record");
}

// A watcher on a temporary messages file with its own rules, hits and gate.
class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : rules_(Rules({{"EXT4-fs error", "ext4"}, {"EXT4", "ext4-any"}, {"oom", "oom"}})) {}

  KlogWatchOptions Options() {
    KlogWatchOptions o;
    o.messages = messages_;
    o.record = record_;
    o.rules = [this] { return rules_; };
    o.alarm = &alarm_;
    o.gate = &gate_;
    return o;
  }
  // Runs a watcher until the record holds want (or a limit passes), then stops it.
  struct Running {
    explicit Running(KlogWatchOptions o) : w(std::move(o)) {
      t = std::jthread([this](std::stop_token st) { status = w.Run(st); });
    }
    KlogWatcher w;
    Status status;
    std::jthread t;
  };
  std::string Record() {
    auto r = ToString(record_);
    return r ? *r : std::string("<none>");
  }
  bool RecordIs(const std::string& want) {
    return WaitUntil([&] { return Record() == want; }, 10s);
  }
  std::map<std::string, int64_t> Hits() { return alarm_.Take(); }

  TempDir dir_;
  const std::string messages_ = dir_ / "messages";
  const std::string record_ = dir_ / "kernel.record";
  std::shared_ptr<const KlogRules> rules_;
  kernelLogAlarm alarm_;
  KlogGate gate_;
};

TEST_F(WatcherTest, OffsetRuleAtTheFirstOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the file at the start
    std::string record;              // "<none>": no record file
    int64_t offset;
  };
  const Case kCases[] = {
      {"record found", {"a", "b", "c", "d"}, "b", 2},
      {"record occurs twice: the first decides", {"k", "x", "k", "y"}, "k", 1},
      {"record not found", {"a", "b", "c"}, "zzz", 3},
      {"record not found, one line", {"a"}, "zzz", 0},
      {"no record file", {"a", "b"}, "<none>", 2},
      {"no record file, one line", {"a"}, "<none>", 1},
      {"empty record finds the first empty line", {"a", "", "b", ""}, "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    std::ofstream(messages_, std::ios::trunc) << text;
    std::remove(record_.c_str());
    if (c.record != "<none>") std::ofstream(record_, std::ios::trunc) << c.record;
    KlogWatcher w(Options());
    w.Opened(FileFollower::Open::kExisting);
    EXPECT_EQ(w.offset(), c.offset);
    w.Opened(FileFollower::Open::kNew);
    EXPECT_EQ(w.offset(), 0);
  }
}

TEST_F(WatcherTest, HandlesOnlyNewKernelLinesAndCreditsTheFirstRule) {
  // Lines already in the file at the first start without a record are skipped.
  Append(messages_, Kernel("EXT4-fs error old", 1) + "\n" + Kernel("oom old", 2) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 2; }, 10s));
  const std::string other = "Mar 13 10:15:01 web01 sshd[123]: oom EXT4-fs error";
  Append(messages_, other + "\n" + Kernel("EXT4-fs error (device sda1)", 3) + "\n" +
                        Kernel("EXT4-fs error (device sdb1)", 4) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("EXT4-fs error (device sdb1)", 4)));
  // Another program's line changes neither the hits nor the record.
  Append(messages_, other + "\n");
  Append(messages_, Kernel("plain kernel line", 5) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("plain kernel line", 5)));
  // Both lines matched "EXT4-fs error" and "EXT4": only the first rule is credited.
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 2}}));
}

TEST_F(WatcherTest, ALineWrittenInTwoPiecesIsOneLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  const std::string line = Kernel("oom killed process 7", 1);
  Append(messages_, line.substr(0, 20));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Record(), "<none>");
  Append(messages_, line.substr(20) + "\n");
  ASSERT_TRUE(RecordIs(line));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
}

TEST_F(WatcherTest, RestartAfterTenNewLinesHandlesExactlyThoseTen) {
  Append(messages_, Kernel("boot", 0) + "\n");
  {
    Running r(Options());
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
    Append(messages_, Kernel("oom first", 1) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom first", 1)));
  }
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
  // While the agent is down, ten kernel lines arrive.
  for (int i = 0; i < 10; ++i) Append(messages_, Kernel("oom again", 10 + i) + "\n");
  Running r(Options());
  ASSERT_TRUE(RecordIs(Kernel("oom again", 19)));
  EXPECT_EQ(r.w.offset(), 2);
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 10}}));
}

TEST_F(WatcherTest, RotationSeenWhileRunningHandlesTheNewFileFromItsFirstLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  // Rename: three lines reach the new file before the watcher opens it.
  ASSERT_EQ(std::rename(messages_.c_str(), (messages_ + ".1").c_str()), 0);
  std::ofstream(dir_ / "new") << Kernel("oom r1", 1) << "\n"
                              << Kernel("oom r2", 2) << "\n"
                              << Kernel("oom r3", 3) << "\n";
  ASSERT_EQ(std::rename((dir_ / "new").c_str(), messages_.c_str()), 0);
  ASSERT_TRUE(RecordIs(Kernel("oom r3", 3)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 3}}));
  // Delete and re-create.
  ASSERT_EQ(std::remove(messages_.c_str()), 0);
  Append(messages_, Kernel("oom d1", 4) + "\n" + Kernel("oom d2", 5) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom d2", 5)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 2}}));
  // Truncation (copy and truncate).
  std::ofstream(messages_, std::ios::trunc) << Kernel("EXT4-fs error t1", 6) << "\n";
  ASSERT_TRUE(RecordIs(Kernel("EXT4-fs error t1", 6)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 1}}));
}

// The followed name is replaced by a file that already holds old lines: a symlink to another
// log, or an old file moved into place. Its lines are history, not hits.
TEST_F(WatcherTest, AReplacingFileWithOldLinesInventsNoHits) {
  for (const bool symlink : {true, false}) {
    SCOPED_TRACE(symlink ? "symlink to another log" : "mv old messages");
    std::remove(messages_.c_str());
    std::remove(record_.c_str());
    Append(messages_, Kernel("boot", 0) + "\n");
    Running r(Options());
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
    Append(messages_, Kernel("oom now", 1) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom now", 1)));
    EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
    const std::string old = dir_ / (symlink ? "other.log" : "messages.old");
    std::remove(old.c_str());
    for (int i = 0; i < 50; ++i) Append(old, OldKernel("oom long ago", i) + "\n");
    const std::string tmp = dir_ / "tmp";
    if (symlink) {
      ASSERT_EQ(::symlink(old.c_str(), tmp.c_str()), 0);
      ASSERT_EQ(std::rename(tmp.c_str(), messages_.c_str()), 0);
    } else {
      ASSERT_EQ(std::rename(old.c_str(), messages_.c_str()), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 50; }, 10s)) << r.w.offset();
    // Lines written after the replacement are handled.
    Append(messages_, Kernel("oom after", 2) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom after", 2)));
    EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
    std::remove(old.c_str());
  }
}

// copytruncate while the log is busy: the file is truncated and grows past the old end before
// the watcher looks again. Every new line is handled once, and the truncation is logged.
TEST_F(WatcherTest, TruncateAndRegrowInOneStep) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  Append(messages_, Kernel("oom before", 1) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom before", 1)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
  const size_t truncated0 = LogCount("was truncated, reopening it from its first byte");
  std::string regrown;
  for (int i = 0; i < 20; ++i) regrown += Kernel("oom after copytruncate", 2 + i) + "\n";
  {
    // The watcher waits in its next batch while the file is truncated and written again.
    std::unique_lock hold(gate_.mu);
    Append(messages_, Kernel("EXT4-fs error last before", 2) + "\n");
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::truncate(messages_.c_str(), 0), 0);
    Append(messages_, regrown);
  }
  ASSERT_TRUE(RecordIs(Kernel("oom after copytruncate", 21)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 1}, {"oom", 20}}));
  EXPECT_EQ(LogCount("was truncated, reopening it from its first byte"), truncated0 + 1);
}

TEST_F(WatcherTest, AClosedGateStopsTheWatcherBeforeItsNextLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  Append(messages_, Kernel("oom 1", 1) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom 1", 1)));
  {
    std::lock_guard lock(gate_.mu);
    gate_.closed = true;
  }
  Append(messages_, Kernel("oom 2", 2) + "\n");
  r.t.join();  // the watcher ends at its next batch
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(Record(), Kernel("oom 1", 1));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
}

}  // namespace
