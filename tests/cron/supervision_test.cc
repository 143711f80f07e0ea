// Supervision by the service manager: the watchdog pings of the running collection, against a
// real datagram socket, with collectors of the test's own (one of them can be held up, as a
// collector stuck on a file that never answers is). One "second" of the loop is 50 ms here.
#include "cron/supervision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "support/notify_socket.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

MetricValue Sample(const std::string& name) {
  return NewMetricValue(name, "gauge", std::vector<std::string>{"k=v"}, 1);
}

int Count(const std::vector<NotifySocket::Message>& msgs, const std::string& text) {
  return static_cast<int>(std::count_if(msgs.begin(), msgs.end(),
                                        [&](const auto& m) { return m.text == text; }));
}

}  // namespace

TEST(StallReason, NamesEveryOverdueGroupAndAHungConsumer) {
  auto group = [](const char* name, int64_t interval, int overdue_ms) {
    GroupProgress g;
    g.name = name;
    g.interval = interval;
    g.overdue = std::chrono::milliseconds(overdue_ms);
    return g;
  };
  struct Case {
    const char* name;
    std::vector<GroupProgress> groups;
    int64_t busy_s;
    std::string want;
  } cases[] = {
      {"all_on_time", {group("cpu", 10, 0), group("mem", 60, 0)}, 0, ""},
      {"nothing_collected", {}, 0, ""},
      {"consumer_at_the_limit", {group("cpu", 10, 0)}, 300, ""},
      {"one_late", {group("cpu", 10, 0), group("disk", 60, 1)}, 0,
       "collector group disk has not run for over twice its interval of 60 s"},
      {"late_and_hung",
       {group("cpu", 10, 5000), group("disk", 60, 0)},
       301,
       "collector group cpu has not run for over twice its interval of 10 s; the batch consumer "
       "has been busy with one sample for 301 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StallReason(c.groups, std::chrono::seconds(c.busy_s), kConsumerStallLimit), c.want);
  }
}

TEST(Supervision, WatchdogAtHalfThePeriodOnlyWhileTheWorkersProgress) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->ip.Set("127.0.0.1");
  cfg->transfer.enabled = true;
  SetConfig(cfg);

  TempDir tmp;
  NotifySocket sock(tmp / "notify");
  ASSERT_TRUE(sock.bound());
  auto notifier = std::make_shared<SdNotifier>(tmp / "notify", 400ms);  // pings every 200 ms

  std::atomic<bool> hold{false};
  std::vector<FuncsAndInterval> mappers{
      {{{"funcs.Steady", [] { return CollectorResult({Sample("steady")}); }}}, 2, "steady"},
      {{{"funcs.Stuck", [&] {
           while (hold) std::this_thread::sleep_for(1ms);
           return CollectorResult({Sample("stuck")});
         }}},
       2,
       "stuck"},
  };
  TaskGroup tasks;
  ASSERT_TRUE(Collect(tasks, mappers,
                      CollectOptions{.sink = [](std::vector<MetricValue>) {},
                                     .second = 50ms,
                                     .first_pause = 1ms}));
  std::mutex status_mu;
  std::string status = "running";
  auto status_fn = [&] {
    std::lock_guard l(status_mu);
    return status;
  };
  StartSupervision(tasks, notifier,
                   SupervisionOptions{.status_period = 20ms, .status = status_fn});

  // The status first, then pings, each at least half a period after the one before.
  auto first = sock.Receive(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "STATUS=running");
  std::vector<std::chrono::microseconds> pings;
  while (pings.size() < 5) {
    auto m = sock.Receive(10s);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->text, "WATCHDOG=1");
    pings.push_back(m->arrived);
  }
  std::vector<std::chrono::microseconds> gaps;
  for (size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps.front(), 190ms);
  EXPECT_LT(gaps[gaps.size() / 2], 400ms);  // the median: well within the period

  // A change of state is announced once.
  {
    std::lock_guard l(status_mu);
    status = "upstream unreachable since 2026-01-01 00:00:00: batches go to the spool";
  }
  auto changed = sock.Until("STATUS=upstream unreachable since 2026-01-01 00:00:00: batches go to the spool", 10s);
  ASSERT_TRUE(changed);

  // A collector hangs: once its group is overdue no ping is sent.
  hold = true;
  ASSERT_TRUE(WaitUntil([] {
    for (const GroupProgress& g : CollectProgress()) {
      if (g.name == "stuck" && g.overdue > 0ms) return true;
    }
    return false;
  }));
  (void)sock.Drain(300ms);  // a ping decided just before
  auto during = sock.Drain(1500ms);
  EXPECT_EQ(Count(during, "WATCHDOG=1"), 0);
  EXPECT_EQ(Count(during, "STATUS=upstream unreachable since 2026-01-01 00:00:00: batches go to the spool"), 0);

  // It finishes: the pings come back.
  hold = false;
  EXPECT_TRUE(sock.Until("WATCHDOG=1", 10s));
  tasks.StopAll();
  SetConfig(std::make_shared<GlobalConfig>());
}
