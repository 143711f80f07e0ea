// The sync task driven pass by pass with given answers, and the scheduler with real time.
#include "plugins/plugin_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "funcs/gauges.h"
#include "common/task.h"
#include "plugin_test_util.h"
#include "support/poll.h"
#include "support/spread.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

MonitorItem Item(const std::string& name, const std::string& md5, int64_t freq = 1000) {
  MonitorItem i;
  i.ScriptName = name;
  i.ScriptMD5 = md5;
  i.Frequency = freq;
  return i;
}

class PluginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "plugin";
    fs::create_directories(dir_);
    PluginSyncOptions o;
    o.mine = [this]() -> Result<MonitorItemsAnswer> {
      if (fail_) return Error(Errc::kUnavailable, "down");
      return answer_;
    };
    o.env = RecordingEnv(dir_, sent_);
    o.run = [this](const MonitorItem& item) {
      runs_.fetch_add(1);
      last_run_name_ = item.ScriptName;
    };
    sync_ = std::make_unique<PluginSync>(o);
  }
  void Touch(const std::string& name) { WriteText(dir_ + "/" + name, "x"); }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  std::string dir_;
  SentBatches sent_;
  MonitorItemsAnswer answer_;
  bool fail_ = false;
  std::atomic<int> runs_{0};
  std::string last_run_name_;
  std::unique_ptr<PluginSync> sync_;
};

TEST_F(PluginSyncTest, StaleFilesByNameSubstring) {
  for (const char* f : {"a.sh", "b.sh", "c.sh", "d.conf", "sub"}) Touch(f);
  fs::create_directory(dir_ + "/emptydir");
  answer_.MonitorItems = {Item("b.sh,xa.sh", "k1"), Item("d.conf", "")};
  sync_->RunOnce();
  // a.sh is inside "b.sh,xa.sh"; d.conf is named by an item that is not scheduled.
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.sh", "b.sh", "d.conf"}));
  EXPECT_EQ(sync_->ScheduledKeys(), std::vector<std::string>{"k1"});
  EXPECT_EQ(sync_->Plugins().size(), 1u);
}

// A download writes ".<file>.download-XXXXXX" first: a pass leaves a fresh one of a listed file
// to its run and removes leftovers (old, or of a file no longer listed).
TEST_F(PluginSyncTest, DownloadsInProgressAreLeftAlone) {
  for (const char* f : {".a.sh.download-Ab12Cd", ".a.sh.download-Old123", ".gone.sh.download-Xy34Zw",
                        ".a.sh.download-short"}) {
    Touch(f);
  }
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::last_write_time(dir_ + "/.a.sh.download-Old123", old_time);
  answer_.MonitorItems = {Item("a.sh", "k1")};
  sync_->RunOnce();
  EXPECT_EQ(Files(), (std::vector<std::string>{".a.sh.download-Ab12Cd"}));
  EXPECT_EQ(DownloadTempTarget(".a.sh.download-Ab12Cd"), "a.sh");
  EXPECT_EQ(DownloadTempTarget("a.sh"), std::nullopt);
  EXPECT_EQ(DownloadTempTarget(".download-Ab12Cd"), std::nullopt);
}

TEST_F(PluginSyncTest, ListsPublishedAndEmptyAnswerClearsEverything) {
  answer_.MonitorItems = {Item("a.sh", "k1"), Item("b.sh", "k2")};
  answer_.MonitorProcesses = {{"nginx", 1}};
  answer_.MonitorPorts = {80, 443};
  Touch("a.sh");
  sync_->RunOnce();
  EXPECT_EQ(MonitorProcesses()->size(), 1u);
  EXPECT_EQ(*Ports(), (PortList{80, 443}));
  EXPECT_EQ(sync_->ScheduledKeys().size(), 2u);

  fail_ = true;  // a failed fetch changes nothing
  sync_->RunOnce();
  EXPECT_EQ(sync_->ScheduledKeys().size(), 2u);
  EXPECT_EQ(Ports()->size(), 2u);

  fail_ = false;
  answer_ = {};
  sync_->RunOnce();
  EXPECT_TRUE(sync_->ScheduledKeys().empty());
  EXPECT_TRUE(sync_->Plugins().empty());
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(MonitorProcesses()->empty());
  EXPECT_TRUE(Ports()->empty());
}

TEST_F(PluginSyncTest, KeysDigestsAndFrequencies) {
  answer_.MonitorItems = {Item("first.sh", "same", 5), Item("second.sh", "same", 0),
                          Item("neg.sh", "neg", -3)};
  sync_->RunOnce();
  ASSERT_EQ(sync_->Plugins().size(), 2u);
  // The later of two equal keys wins, and its Frequency 0 is stored as 60.
  EXPECT_EQ(sync_->Plugins().at("same").ScriptName, "second.sh");
  EXPECT_EQ(sync_->Plugins().at("same").Frequency, 60);
  // A negative Frequency is not scheduled.
  EXPECT_EQ(sync_->ScheduledKeys(), std::vector<std::string>{"same"});

  // A change of anything but the digests keeps the running item.
  answer_.MonitorItems = {Item("second.sh", "same", 7)};
  answer_.MonitorItems[0].ScriptTimeout = 99;
  sync_->RunOnce();
  EXPECT_EQ(sync_->Plugins().at("same").ScriptTimeout, 0);
  // New digests: a new plugin replaces the old one.
  answer_.MonitorItems = {Item("second.sh", "same2", 7)};
  sync_->RunOnce();
  EXPECT_EQ(sync_->ScheduledKeys(), std::vector<std::string>{"same2"});
}

TEST_F(PluginSyncTest, MissingDirectoryIsCreatedAndSyncGoesOn) {
  fs::remove_all(dir_);
  answer_.MonitorItems = {Item("a.sh", "k1")};
  sync_->RunOnce();
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(sync_->ScheduledKeys().size(), 1u);
  answer_.MonitorItems.push_back(Item("b.sh", "k2"));
  sync_->RunOnce();
  EXPECT_EQ(sync_->ScheduledKeys().size(), 2u);
}

TEST_F(PluginSyncTest, DirectoryOthersCanWriteIsLeftAlone) {
  Touch("stale.sh");
  answer_.MonitorItems = {Item("a.sh", "k1")};
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  sync_->RunOnce();
  EXPECT_EQ(Files(), std::vector<std::string>{"stale.sh"});
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  sync_->RunOnce();
  EXPECT_TRUE(Files().empty());
}

TEST_F(PluginSyncTest, SchedulerRunsAndStops) {
  answer_.MonitorItems = {Item("fast.sh", "k1", 1)};
  sync_->RunOnce();
  ASSERT_TRUE(WaitUntil([&] { return runs_.load() >= 2; }, 10s));
  EXPECT_EQ(last_run_name_, "fast.sh");
  answer_.MonitorItems = {Item("other.sh", "k2", 100000)};
  sync_->RunOnce();
  int after = runs_.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(runs_.load(), after + 1);  // at most a run already due when it was stopped
}

TEST(PluginScheduler, StopDuringTheOffsetWaitEndsAtOnceWithoutARun) {
  std::atomic<int> runs{0};
  PluginScheduler s(Item("x.sh", "k", 1000000), [&](const MonitorItem&) { runs++; });
  s.Schedule();
  std::this_thread::sleep_for(50ms);
  s.Stop();
  EXPECT_TRUE(WaitUntil([&] { return s.Finished(); }, 5s));
  EXPECT_EQ(runs.load(), 0);
}

TEST(PluginScheduler, RunsNeverOverlapAndLateTicksCoalesce) {
  std::atomic<int> active{0}, runs{0};
  std::atomic<bool> overlap{false};
  PluginScheduler s(Item("slow.sh", "k", 1), [&](const MonitorItem&) {
    if (active.fetch_add(1) != 0) overlap = true;
    runs++;
    std::this_thread::sleep_for(2500ms);  // longer than two periods
    active--;
  });
  s.Schedule();
  std::this_thread::sleep_for(6s);
  s.Stop();
  EXPECT_TRUE(WaitUntil([&] { return s.Finished(); }, 5s));
  EXPECT_FALSE(overlap.load());
  // Runs follow each other back to back; the missed ticks are not made up.
  EXPECT_LE(runs.load(), 3);
  EXPECT_GE(runs.load(), 1);
}

TEST(PluginGauges, LabelValueCarriesThePrefix) {
  MonitorItem item = Item("gauge_check.sh", "k");
  updateLatency(0, item);  // a huge latency: start at the epoch
  updateFailedNum(item);
  updateFailedNum(item);
  ExportPluginGauges();
  const auto* fail = ProPluginFailNum.Find({"plugin=gauge_check.sh"});
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->Get(), 2);
  EXPECT_NE(ProPluginMaxLatency.Find({"plugin=gauge_check.sh"}), nullptr);
  EXPECT_NE(ProPluginCurrentLatency.Find({"plugin=gauge_check.sh"}), nullptr);
}

TEST(PluginSyncPeriod, NonPositiveMeansSixtySeconds) {
  EXPECT_EQ(PluginSyncPeriod(0), 60s);
  EXPECT_EQ(PluginSyncPeriod(-1), 60s);
  EXPECT_EQ(PluginSyncPeriod(5), 5s);
}

}  // namespace

namespace {

// Six hosts' sync tasks started together: their calls to the heartbeat service do not come in
// step (a random first offset, then each period ± 10 %).
TEST(PluginSyncSpread, SyncCallsOfTasksStartedTogetherSpreadOut) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(500);
  constexpr int kTasks = 6, kRounds = 10;
  TempDir tmp;
  SentBatches sent;
  std::mutex mu;
  std::vector<Clock::time_point> calls;  // guarded by mu
  std::vector<std::unique_ptr<PluginSync>> syncs;
  for (int k = 0; k < kTasks; ++k) {
    PluginSyncOptions o;
    o.mine = [&]() -> Result<MonitorItemsAnswer> {
      std::lock_guard lk(mu);
      calls.push_back(Clock::now());
      return Error(Errc::kUnavailable, "down");
    };
    o.env = RecordingEnv(tmp.path(), sent);
    syncs.push_back(std::make_unique<PluginSync>(o));
  }
  {
    TaskGroup tasks;
    for (auto& s : syncs) {
      tasks.Start("plugin-sync", [&s, kPeriod](std::stop_token st) { s->Run(st, kPeriod); });
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return calls.size() >= size_t{kTasks * kRounds};
    }, std::chrono::seconds(60)));
  }  // stopped
  const size_t in_step = size_t{kRounds} * kTasks * (kTasks - 1) / 2;  // 150
  size_t close = ClosePairs(calls, kPeriod / 20);
  std::printf("sync calls within 25 ms of each other: %zu pairs (all in step: %zu)\n", close,
              in_step);
  EXPECT_LT(close, in_step / 3);  // chance alone gives about in_step / 10
}

}  // namespace
