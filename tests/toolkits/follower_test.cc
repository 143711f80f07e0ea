// The file follower on a temporary file: appends, a line written in pieces, rotation by
// rename, by delete and re-create and by truncation, a file that appears later, overlong
// lines, and the two ways to end it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "toolkits/tail/follower.h"

namespace {

using namespace std::chrono_literals;

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Runs a follower on its own thread and records what it delivers: "open:existing",
// "open:new" and "<number>:<text>".
class Recorder {
 public:
  // on_event runs on the follower's thread after each event is recorded.
  explicit Recorder(const std::string& path, FileFollower::Options opts = {},
                    std::string stop_on = "",
                    std::function<void(const std::string&)> on_event = nullptr)
      : follower_(path, opts), stop_on_(std::move(stop_on)), on_event_(std::move(on_event)) {
    FileFollower::Sink sink;
    sink.opened = [this](FileFollower::Open k) {
      Add(k == FileFollower::Open::kExisting ? "open:existing" : "open:new");
    };
    sink.lines = [this](int64_t first, const std::vector<std::string_view>& lines) {
      bool go_on = true;
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string e =
            std::to_string(first + static_cast<int64_t>(i)) + ":" + std::string(lines[i]);
        if (e == stop_on_) go_on = false;
        Add(e);
        if (on_event_) on_event_(e);
      }
      return go_on;
    };
    thread_ = std::jthread([this, sink](std::stop_token st) {
      status_ = follower_.Run(st, sink);
      done_ = true;
    });
  }
  ~Recorder() { thread_.request_stop(); }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the events are exactly want.
  bool WaitFor(const std::vector<std::string>& want) {
    return WaitUntil([&] { return Events() == want; }, 10s);
  }
  bool done() const { return done_; }
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  FileFollower follower_;
  const std::string stop_on_;  // the sink ends following after this event
  const std::function<void(const std::string&)> on_event_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
  Status status_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST(Follower, AppendsAndALineWrittenInPieces) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "a\nb\n");
  Recorder r(f);
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a", "2:b"})) << ::testing::PrintToString(r.Events());
  Append(f, "c\n");
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a", "2:b", "3:c"}));
  // Half a line waits for its line feed and arrives whole.
  Append(f, "par");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Events().size(), 4u);
  Append(f, "tial\nd\n");
  EXPECT_TRUE(r.WaitFor({"open:existing", "1:a", "2:b", "3:c", "4:partial", "5:d"}))
      << ::testing::PrintToString(r.Events());
}

TEST(Follower, RenameRotationReadsTheOldFileOnThenTheNewOneFromLineOne) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "a\n");
  Recorder r(f);
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a"}));
  ASSERT_EQ(::rename(f.c_str(), (f + ".1").c_str()), 0);
  // The writer still appends to the renamed file until it reopens the name; the last piece
  // has no line feed and is delivered when the follower moves on.
  Append(f + ".1", "b\nlast");
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a", "2:b"})) << ::testing::PrintToString(r.Events());
  // Two lines reach the new file before the follower opens it: both are delivered.
  std::ofstream(dir / "tmp") << "n1\nn2\n";
  ASSERT_EQ(::rename((dir / "tmp").c_str(), f.c_str()), 0);
  EXPECT_TRUE(r.WaitFor({"open:existing", "1:a", "2:b", "3:last", "open:new", "1:n1", "2:n2"}))
      << ::testing::PrintToString(r.Events());
  Append(f, "n3\n");
  EXPECT_TRUE(r.WaitFor(
      {"open:existing", "1:a", "2:b", "3:last", "open:new", "1:n1", "2:n2", "3:n3"}));
}

TEST(Follower, DeleteAndRecreate) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "a\n");
  Recorder r(f);
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a"}));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  std::this_thread::sleep_for(100ms);
  Append(f, "r1\nr2\n");
  EXPECT_TRUE(r.WaitFor({"open:existing", "1:a", "open:new", "1:r1", "2:r2"}))
      << ::testing::PrintToString(r.Events());
}

TEST(Follower, TruncationReopensFromTheFirstByte) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "first line\nsecond line\n");
  Recorder r(f);
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:first line", "2:second line"}));
  ASSERT_EQ(::truncate(f.c_str(), 0), 0);
  Append(f, "t1\nt2\n");
  EXPECT_TRUE(r.WaitFor(
      {"open:existing", "1:first line", "2:second line", "open:new", "1:t1", "2:t2"}))
      << ::testing::PrintToString(r.Events());
}

// copytruncate, and the writer fills the file past the old end before the follower looks
// again: its first line tells, and the new content is read from its first byte.
TEST(Follower, TruncationAndRegrowthPastTheOldEndInOneStep) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "first line\nsecond line\n");
  Recorder r(f, {}, "", [&](const std::string& e) {
    if (e != "3:third line") return;
    // Between two looks of the follower (it is busy delivering this line).
    ASSERT_EQ(::truncate(f.c_str(), 0), 0);
    Append(f, "new 1 longer than everything before\nnew 2\nnew 3\n");
  });
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:first line", "2:second line"}));
  Append(f, "third line\n");
  EXPECT_TRUE(r.WaitFor({"open:existing", "1:first line", "2:second line", "3:third line",
                         "open:new", "1:new 1 longer than everything before", "2:new 2",
                         "3:new 3"}))
      << ::testing::PrintToString(r.Events());
  Append(f, "new 4\n");
  EXPECT_TRUE(WaitUntil([&] { return r.Events().back() == "4:new 4"; }, 10s))
      << ::testing::PrintToString(r.Events());
}

TEST(Follower, AFileThatAppearsLaterIsNew) {
  TempDir dir;
  const std::string f = dir / "messages";
  Recorder r(f);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.Events().empty());
  Append(f, "x\n");
  EXPECT_TRUE(r.WaitFor({"open:new", "1:x"})) << ::testing::PrintToString(r.Events());
}

TEST(Follower, ADirectoryThatAppearsLaterIsFound) {
  TempDir dir;
  const std::string f = dir / "var/log/messages";
  Recorder r(f, FileFollower::Options{.dir_retry = 50ms});
  std::this_thread::sleep_for(100ms);
  std::filesystem::create_directories(dir / "var/log");
  Append(f, "x\n");
  EXPECT_TRUE(r.WaitFor({"open:new", "1:x"})) << ::testing::PrintToString(r.Events());
}

TEST(Follower, OverlongLinesAreCountedAndSkipped) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "a\n");
  Recorder r(f, FileFollower::Options{.read_size = 8, .max_line = 16});
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a"}));
  Append(f, std::string(40, 'x'));
  std::this_thread::sleep_for(100ms);
  Append(f, std::string(10, 'y') + "\nb\n");
  EXPECT_TRUE(r.WaitFor({"open:existing", "1:a", "3:b"})) << ::testing::PrintToString(r.Events());
}

TEST(Follower, EndsOnStopAndWhenTheSinkSaysSo) {
  TempDir dir;
  const std::string f = dir / "messages";
  Append(f, "a\n");
  {
    Recorder r(f);
    ASSERT_TRUE(r.WaitFor({"open:existing", "1:a"}));
    r.Stop();
    EXPECT_TRUE(r.done());
  }
  Recorder r(f, {}, "2:b");
  ASSERT_TRUE(r.WaitFor({"open:existing", "1:a"}));
  Append(f, "b\n");
  EXPECT_TRUE(WaitUntil([&] { return r.done(); }, 10s));
  Append(f, "c\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"open:existing", "1:a", "2:b"}));
}

}  // namespace
