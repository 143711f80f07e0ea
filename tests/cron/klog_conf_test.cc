// The kernel-log rule task against the upstream simulator, and the last collection at a stop.
#include <gtest/gtest.h>

#include <fstream>

#include "common/task.h"
#include "cron/klog_conf.h"
#include "funcs/kernel_log_watcher.h"
#include "grpc/pool.h"
#include "grpc/test_util.h"
#include "support/temp_dir.h"
#include "upstream_sim.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary directory, a rule file inside it and a simulator serving that
// file. The simulator's address is registered as the heartbeatns endpoint set.
class KlogConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpstreamSimOptions o;
    o.klog_file = klog_;
    // Two rules, the first with Content and ModifyTime, the second with only Id, Name and
    // ShortName; the tests expect a count of 2 for this file.
    SetRules(R"({"KlogConfs":[{"Id":1,"Name":"Out of memory","Content":"c","ModifyTime":9,)"
             R"("ShortName":"oom"},{"Id":2,"Name":"EXT4-fs error","ShortName":"ext4"}]})");
    // The file is read while the simulator serves requests: SetRules later changes what the next
    // fetch returns, as the first test relies on.
    sim_ = std::make_unique<UpstreamSim>(o);
    ASSERT_TRUE(sim_->Start().ok());
    SetEndpoints("heartbeatns", {sim_->Address()});
    InstallConfig(TestConfig{});
  }
  // Clears the cached connections so a later test does not start with one to this test's
  // simulator.
  void TearDown() override { ClearPool(HbsGrpcCache()); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next fetch.
  void SetRules(const std::string& json) { std::ofstream(klog_, std::ios::trunc) << json; }
  std::vector<std::string> ShortNames() {
    std::vector<std::string> out;
    // items() is null until rules have been stored; the list is then empty.
    if (auto rules = KlogConfPointer().items()) {
      for (const auto& r : rules->items()) out.push_back(r.ShortName);
    }
    return out;
  }

  TempDir dir_;
  const std::string klog_ = dir_ / "klog.json";
  std::unique_ptr<UpstreamSim> sim_;
};

TEST_F(KlogConfTest, StoresRulesAndKeepsThemOnEmptyAnswersAndFailures) {
  // The flag is process-wide and an earlier test may have set it, so it is reset before the first
  // fetch.
  KlogConfInited().store(false);
  EXPECT_EQ(UpdateKlogConfOnce(1), 2u);
  EXPECT_TRUE(KlogConfInited().load());
  EXPECT_EQ(ShortNames(), (std::vector<std::string>{"oom", "ext4"}));
  auto rules = KlogConfPointer().items();
  EXPECT_EQ(rules->items()[0], (KlogConf{1, "Out of memory", "c", "oom"}));

  // An empty answer returns 0 and leaves the same pointer in place: the stored rules are never
  // wiped by it.
  SetRules(R"({"KlogConfs":[]})");
  EXPECT_EQ(UpdateKlogConfOnce(2), 0u);
  EXPECT_EQ(KlogConfPointer().items(), rules);
  // A failing upstream likewise returns 0 and changes neither the rules nor the flag.
  sim_->SetFailing(true);
  EXPECT_EQ(UpdateKlogConfOnce(3), 0u);
  EXPECT_EQ(KlogConfPointer().items(), rules);
  EXPECT_TRUE(KlogConfInited().load());

  sim_->SetFailing(false);
  // A non-empty answer replaces the whole set: only "kill" remains.
  SetRules(R"({"KlogConfs":[{"Id":3,"Name":"oom-kill","ShortName":"kill"}]})");
  EXPECT_EQ(UpdateKlogConfOnce(4), 1u);
  EXPECT_EQ(ShortNames(), (std::vector<std::string>{"kill"}));
}

TEST_F(KlogConfTest, TaskFetchesAtOnceThenEveryPeriod) {
  TaskGroup tasks;
  tasks.Start("klog-conf", [](std::stop_token st) {
    UpdateKlogConf(st, KlogConfTaskOptions{.period = 200ms});
  });
  // The first request comes without waiting a period; three records within the timeout show the
  // 200 ms repeats.
  ASSERT_TRUE(WaitUntil([&] { return sim_->Records("KernelLogConf").size() >= 1; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return KlogConfInited().load(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return sim_->Records("KernelLogConf").size() >= 3; }, 10s));
  tasks.StopAll();
  EXPECT_EQ(ShortNames(), (std::vector<std::string>{"oom", "ext4"}));
}

// The last collection at a stop: the gate closes, the hits become stamped samples.
TEST_F(KlogConfTest, CollectAtStopClosesTheWatcherAndStampsTheSamples) {
  // ip gives each sample's Endpoint, and transfer.interval (30, not package.frequency 10) gives
  // its Frequency.
  auto cfg = ParseConfig(R"({"ip":"10.1.2.3","heartbeat":{"timeout":5},)"
                         R"("transfer":{"enabled":true,"interval":30},)"
                         R"("package":{"frequency":10,"queuelen":10}})");
  ASSERT_TRUE(cfg.ok());
  SetConfig(*cfg);
  ASSERT_EQ(UpdateKlogConfOnce(1), 2u);
  (void)KernelLogCollector().Take();
  // The collector was emptied first, so this one line is the only hit counted.
  KernelLogCollector().appendData("Out of memory");
  std::vector<MetricValue> got;
  // The callback receives the whole pass and returns how many samples it accepted; n is that
  // count.
  size_t n = CollectKernelLogAtStop(
      [&](std::vector<MetricValue> pass, std::stop_token) {
        for (auto& m : pass) got.push_back(std::move(m));
        return pass.size();
      },
      500ms);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(got.size(), 2u);
  // One sample per rule in rule order: oom matched once gives 1, ext4 matched nothing gives 0.
  EXPECT_EQ(got[0].Tags, "type=oom");
  EXPECT_EQ(got[0].Value, 1);
  EXPECT_EQ(got[1].Tags, "type=ext4");
  EXPECT_EQ(got[1].Value, 0);
  for (const auto& m : got) {
    EXPECT_EQ(m.Endpoint, "10.1.2.3");
    EXPECT_EQ(m.Frequency, 30);
    EXPECT_GT(m.Timestamp, 1600000000);
  }
  // The gate is read under its own mutex.
  std::lock_guard lock(KernelLogGate().mu);
  EXPECT_TRUE(KernelLogGate().closed);
}

// A queue that does not take the samples within the budget does not hold the stop.
TEST_F(KlogConfTest, CollectAtStopGivesUpAfterItsBudget) {
  auto cfg = ParseConfig(R"({"ip":"10.1.2.3","heartbeat":{"timeout":5},)"
                         R"("transfer":{"enabled":true,"interval":30},)"
                         R"("package":{"frequency":10,"queuelen":10}})");
  ASSERT_TRUE(cfg.ok());
  SetConfig(*cfg);
  ASSERT_EQ(UpdateKlogConfOnce(1), 2u);
  // This callback never returns on its own; it wakes only once its stop_token is requested.
  size_t n = CollectKernelLogAtStop(
      [](std::vector<MetricValue>, std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });  // a full queue: waits until given up
        return size_t{0};
      },
      100ms);
  // After the 100 ms budget the stop_token is requested, the callback returns 0, and so does the
  // collection.
  EXPECT_EQ(n, 0u);
}

}  // namespace
