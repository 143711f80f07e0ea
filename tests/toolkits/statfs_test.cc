// statfs with a time limit: one worker serves the calls in turn; a hung call keeps its worker
// and a fresh one serves the rest.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/poll.h"
#include "toolkits/sys/mounts.h"

namespace {

size_t OwnTasks() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads statfs calls ran on.
struct Tids {
  std::mutex mu;
  std::set<pid_t> seen;
  void Add() {
    std::lock_guard l(mu);
    seen.insert(::gettid());
  }
  std::set<pid_t> Get() {
    std::lock_guard l(mu);
    return seen;
  }
};

TEST(TimedStatfs, HealthyCallsShareOneWorker) {
  auto tids = std::make_shared<Tids>();
  TimedStatfs fs([tids](const char* p, struct statfs* out) {
    tids->Add();
    return ::statfs(p, out);
  });
  const size_t before = OwnTasks();
  for (int i = 0; i < 1000; ++i) {
    auto r = fs.Stat("/", std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_GT(r->f_blocks, 0u);
  }
  EXPECT_EQ(tids->Get().size(), 1u);
  EXPECT_LE(OwnTasks(), before + 1);  // the worker, if this was the process's first call

  auto missing = fs.Stat("/no/such/dir", std::chrono::seconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Errc::kIo);
  EXPECT_EQ(fs.Pending(), 0u);
}

TEST(TimedStatfs, HungCallKeepsItsWorkerAndAFreshOneServesTheRest) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto latch = std::make_shared<Latch>();
  auto tids = std::make_shared<Tids>();
  auto fn = [latch, tids](const char* p, struct statfs* out) {
    if (std::string(p) == "/hung") {
      std::unique_lock l(latch->mu);
      latch->cv.wait(l, [&] { return latch->open; });
      *out = {};
      return 0;
    }
    tids->Add();
    return ::statfs(p, out);
  };
  TimedStatfs disk(fn), spool(fn);  // two users of the process's worker
  ASSERT_TRUE(disk.Stat("/", std::chrono::seconds(10)).ok());
  const size_t before = OwnTasks();

  auto hung = disk.Stat("/hung", std::chrono::milliseconds(100));
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().code, Errc::kTimeout) << hung.error().text;
  auto again = disk.Stat("/hung", std::chrono::milliseconds(100));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Errc::kUnavailable) << again.error().text;
  EXPECT_EQ(disk.Pending(), 1u);

  // Both users are served at once by the new worker, many times, on one thread.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(disk.Stat("/", std::chrono::seconds(10)).ok());
    ASSERT_TRUE(spool.Stat("/", std::chrono::seconds(10)).ok());
  }
  EXPECT_EQ(tids->Get().size(), 2u);  // the first worker's, then the fresh one's
  EXPECT_EQ(OwnTasks(), before + 1);  // the hung call's thread and the fresh worker

  {
    std::lock_guard l(latch->mu);
    latch->open = true;
  }
  latch->cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return disk.Pending() == 0 && OwnTasks() == before; }));
  EXPECT_TRUE(disk.Stat("/hung", std::chrono::seconds(10)).ok());
}

// A batch names each path once to the worker, however long the batch and wherever the repeats.
TEST(TimedStatfs, RepeatedPathsOfABatchAreAskedOnce) {
  struct Counts {
    std::mutex mu;
    std::map<std::string, int> calls;
  };
  auto counts = std::make_shared<Counts>();
  TimedStatfs fs([counts](const char* p, struct statfs* out) {
    {
      std::lock_guard l(counts->mu);
      ++counts->calls[p];
    }
    return ::statfs("/", out);
  });
  for (size_t n : {3, 40}) {
    SCOPED_TRACE(n);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back("/p" + std::to_string(i % (n / 3 + 1)));
    auto answers = fs.StatEach(paths, std::chrono::seconds(10));
    ASSERT_EQ(answers.size(), n);
    for (const auto& a : answers) EXPECT_TRUE(a.ok());
    std::lock_guard l(counts->mu);
    EXPECT_EQ(counts->calls.size(), n / 3 + 1);
    for (const auto& [p, c] : counts->calls) EXPECT_EQ(c, 1) << p;
    counts->calls.clear();
  }
  EXPECT_EQ(fs.Pending(), 0u);
}

}  // namespace
