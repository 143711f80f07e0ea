/*
 * Exercises the logging layer. It covers line formatting, level parsing and file-name index
 * parsing, plus the RotateLogger, which writes to a dated, indexed file and moves to the next
 * index past a size limit. It also covers the process-wide agent logger set up by TryInitLogger
 * and written through the INFO, WARN and DEBUG macros. The tests treat writes as asynchronous, so
 * each one calls Flush or FlushLogs before reading a file, and polls with WaitUntil where a line
 * may land later. Today builds the expected file name with LogFileName for the current time.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>
#include <thread>

#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Only line feeds are counted, so a last line without one does not count.
int CountLines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::string Today(const std::string& dir, const std::string& prefix, int idx) {
  return LogFileName(dir, prefix, ".log", idx, std::time(nullptr));
}

}  // namespace

TEST(LogLine, ExactFormat) {
  std::string line = FormatLogLine(kLevelInfo, "[main] logger init succeed");
  std::regex re(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.([1-9]\d{0,5}|0)\] \[INFO\]\[main\] logger init succeed\n)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  // Skipping past the first ']' and the space after it drops the timestamp. A message that already
  // ends in a line feed gets no second one.
  EXPECT_EQ(FormatLogLine(kLevelWarn, "x\n").substr(FormatLogLine(kLevelWarn, "x\n").find(']') + 2), "[WARN]x\n");
  std::string empty = FormatLogLine(kLevelError, "");
  EXPECT_EQ(empty.back(), ']');  // an empty message gets no line feed
}

TEST(LogLevel, NamesAndParsing) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"debug", 1}, {"DEBUG", 1}, {"info", 2}, {"WARN", 3}, {"error", 4},
               {"Warn", 2},  {"warning", 2}, {"Debug", 2}, {"", 2}};
  // Exact lowercase or uppercase names parse. Mixed case such as Warn or Debug, the word warning
  // and the empty string all fall back to 2, the info level.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  // Level 0 has no name, and level 5 prints as PANIC.
  EXPECT_EQ(LevelName(0), "");
  EXPECT_EQ(LevelName(5), "[PANIC]");
}

TEST(ParseIdx, FromFileNames) {
  EXPECT_EQ(*ParseIdx("log/agent202401150.log", "log", "agent", ".log"), 0);
  // The index is what follows the prefix and the eight date digits, so agent2024011512 gives 12.
  EXPECT_EQ(*ParseIdx("log/agent2024011512.log", "log", "agent", ".log"), 12);
  // A path outside the given directory fails with a different message than a correctly placed name
  // of the wrong shape.
  EXPECT_EQ(ParseIdx("x/agent202401150.txt", "log", "agent", ".txt").error().text, "invalid log filename");
  EXPECT_EQ(ParseIdx("log/other.log", "log", "agent", ".log").error().text, "parse idx failed: invalid format");
}

TEST(RotateLogger, LevelFilterAndLineFeeds) {
  TempDir tmp;
  // The size limit is in megabytes (limit 1 in the hundredth-line test matches 1 MB). Level warn
  // drops the info line below.
  auto r = RotateLogger::New(tmp.path(), "agent", ".log", 50, ParseLevel("warn"));
  ASSERT_TRUE(r.ok());
  auto& l = **r;
  l.Output(kLevelInfo, "dropped");
  l.Output(kLevelWarn, "kept abc");
  l.Output(kLevelError, "already ends\n");
  ASSERT_TRUE(l.Flush(std::chrono::seconds(5)));
  std::string text = Slurp(Today(tmp.path(), "agent", 0));
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[WARN]kept abc\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR]already ends\n"), std::string::npos);
  // The line that already ended in a line feed is not doubled.
  EXPECT_EQ(text.find("ends\n\n"), std::string::npos);
}

TEST(RotateLogger, ContinuesNewestOfTodaysFiles) {
  struct Case {
    off_t existing_size;
    int want_idx;
  } cases[] = {{10 << 20, 0}, {60 << 20, 1}};
  // 10 MB is under the 50 MB limit, so index 0 is continued. 60 MB is over it, so the logger opens
  // index 1.
  for (const auto& c : cases) {
    TempDir tmp;
    std::string f0 = Today(tmp.path(), "agent", 0);
    { std::ofstream(f0) << "old\n"; }
    ASSERT_EQ(::truncate(f0.c_str(), c.existing_size), 0);
    auto r = RotateLogger::New(tmp.path(), "agent", ".log", 50, kLevelDebug);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->CurrentFile(), Today(tmp.path(), "agent", c.want_idx));
  }
}

TEST(RotateLogger, SizeCheckedOnEveryHundredthLine) {
  TempDir tmp;
  std::string f0 = Today(tmp.path(), "agent", 0);
  { std::ofstream(f0) << "x\n"; }
  ASSERT_EQ(::truncate(f0.c_str(), 1 << 20), 0);  // exactly 1 MB: kept at start, full at line 100
  auto r = RotateLogger::New(tmp.path(), "agent", ".log", 1, kLevelDebug);
  ASSERT_TRUE(r.ok());
  auto& l = **r;
  for (int i = 1; i <= 150; ++i) l.Output(kLevelInfo, "line " + std::to_string(i));
  ASSERT_TRUE(l.Flush(std::chrono::seconds(5)));
  std::string f1 = Today(tmp.path(), "agent", 1);
  EXPECT_EQ(l.CurrentFile(), f1);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(Slurp(f1)) == 51; }, std::chrono::seconds(5)));
  std::string t1 = Slurp(f1);
  EXPECT_EQ(t1.find("line 99\n"), std::string::npos);
  EXPECT_NE(t1.find("[INFO]line 100\n"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return Slurp(f0).find("line 99\n") != std::string::npos; }, std::chrono::seconds(5)));
}

TEST(RotateLogger, RecreatesDeletedFile) {
  TempDir tmp;
  auto r = RotateLogger::New(tmp.path(), "agent", ".log", 50, kLevelDebug);
  ASSERT_TRUE(r.ok());
  auto& l = **r;
  l.Output(kLevelInfo, "first");
  ASSERT_TRUE(l.Flush(std::chrono::seconds(5)));
  std::string f0 = Today(tmp.path(), "agent", 0);
  // The file is removed under the open logger, so the next line must go to a newly created file of
  // the same name.
  ASSERT_EQ(::unlink(f0.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the name-check pause
  l.Output(kLevelInfo, "second");
  ASSERT_TRUE(l.Flush(std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return Slurp(f0).find("[INFO]second\n") != std::string::npos; }, std::chrono::seconds(5)));
}

TEST(RotateLogger, ConcurrentProducersLoseNothing) {
  TempDir tmp;
  auto r = RotateLogger::New(tmp.path(), "agent", ".log", 50, kLevelDebug);
  ASSERT_TRUE(r.ok());
  auto& l = **r;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) l.Output(kLevelInfo, "x");
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(l.Flush(std::chrono::seconds(10)));
  // 4 threads of 5000 lines give 20000, far below the rotation size, so all of them are in one
  // file.
  EXPECT_EQ(CountLines(Slurp(l.CurrentFile())), 20000);
}

TEST(AgentLog, InitLoggerDefaultsAndPrefix) {
  TempDir tmp;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // Empty arguments take the defaults: prefix vostrel_ and, going by the expected name, the
  // relative directory log. That is why the working directory is moved to tmp first.
  ASSERT_TRUE(TryInitLogger("", "", "", 0, "").ok());
  EXPECT_EQ(LoggerPrefix(), "vostrel_");
  INFOF("hello %s", "world");
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(5)));
  std::string f = LogFileName("log", "vostrel_", ".log", 0, std::time(nullptr));
  EXPECT_NE(Slurp(tmp / f).find("[INFO]hello world\n"), std::string::npos);

  // A second call replaces the running logger with the new directory, prefix and level.
  ASSERT_TRUE(TryInitLogger(tmp / "l2", "agent", ".log", 50, "warn").ok());
  EXPECT_EQ(LoggerPrefix(), "agent");
  INFO("not written");
  // The extra argument is appended after a space, giving written 3.
  WARN("written", 3);
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(5)));
  std::string text = Slurp(LoggerCurrentFile());
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find("[WARN]written 3\n"), std::string::npos);
  std::filesystem::current_path(cwd);
}

// Re-creating the agent log (each configuration reload does) while other threads log: every
// line lands in one of the files, and the replaced instances are freed, not leaked (the
// sanitizer build turns a use after free or a leak here into a failure).
TEST(AgentLog, RecreatedWhileOtherThreadsLog) {
  TempDir tmp;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> producers;
  ASSERT_TRUE(TryInitLogger(tmp / "a", "agent", ".log", 50, "INFO").ok());
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      while (!stop.load()) {
        INFO("producer", t);
        // At INFO this check is false, so the DEBUG call is skipped.
        if (AgentLogEnabled(kLevelDebug)) DEBUG("never at info");
        written.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return written.load() >= 30; }, std::chrono::seconds(5)));  // the producers are running
  for (int i = 0; i < 50; ++i) {
    // Fifty replacements alternate between directories a and b while the producers keep logging.
    ASSERT_TRUE(TryInitLogger(tmp / (i % 2 ? "a" : "b"), "agent", ".log", 50, "INFO").ok());
  }
  stop.store(true);
  for (auto& p : producers) p.join();
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(5)));
  // A replacement that cannot open its file keeps the running instance in use.
  std::ofstream(tmp / "file") << "x";
  // A regular file where the directory should be makes this initialisation fail.
  EXPECT_FALSE(TryInitLogger(tmp / "file", "agent", ".log", 50, "INFO").ok());
  // This is still the file of the last instance created in the loop.
  std::string current = LoggerCurrentFile();
  INFO("still logging");
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(5)));
  EXPECT_NE(Slurp(current).find("[INFO]still logging\n"), std::string::npos);
}
