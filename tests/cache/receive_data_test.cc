// The sample queue and the batch sender with a scripted transfer service.
#include "cache/receive_data.h"

#include <gtest/gtest.h>

#include "cache_test_util.h"

using namespace cachetest;

namespace {

PipelineOptions Opts(ScriptedUpstream& up, FakeClock* clock = nullptr) {
  PipelineOptions o;
  o.sender = up.sender();
  o.pause_unit = std::chrono::milliseconds(0);
  if (clock) o.now = clock->fn();
  o.replay_period = std::chrono::milliseconds(10);
  return o;
}

// Spooled samples of every file in dir, in file order.
std::vector<MetricValue> Spooled(const std::string& dir) {
  std::vector<MetricValue> out;
  MetricValueReader r;
  for (const auto& n : ListNames(dir)) {
    std::string text = Slurp(dir + "/" + n);
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      auto m = r.Parse(std::string_view(text).substr(start, nl - start));
      EXPECT_TRUE(m.ok());
      if (m) out.push_back(*m);
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace

TEST(SampleQueue, CapacityAndFullness) {
  SampleQueue q(2);
  ASSERT_TRUE(q.Push(Sample(1)));
  ASSERT_TRUE(q.Push(Sample(2)));
  // A third producer waits for room; after a take its sample fills the place at once, so the
  // queue reads as full again.
  std::thread producer([&] { EXPECT_TRUE(q.Push(Sample(3))); });
  ASSERT_TRUE(WaitUntil([&] {
    // the producer is waiting when a take reports the queue full again
    return q.Length() == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MetricValue m;
  int64_t len = 0;
  ASSERT_TRUE(q.Pop(m, len, {}));
  EXPECT_EQ(m, Sample(1));
  EXPECT_EQ(len, 2);
  producer.join();
  ASSERT_TRUE(q.Pop(m, len, {}));
  EXPECT_EQ(len, 1);
  auto rest = q.CloseAndDrain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], Sample(3));
  EXPECT_FALSE(q.Push(Sample(4)));
}

TEST(ReceiveData, QueueLenZeroDropsEverySample) {
  TempDir tmp;
  Install({.queuelen = 0, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  auto& log = LogFile::Get();
  const std::string kLine = "[ERROR][cache][StoreMetricValue] receiveQueue len exceed!";
  size_t before = log.Count(kLine);
  {
    ReceiveData rd(0, Opts(up));
    rd.StoreMetricValue(0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd.Enqueue(Sample(i)));
    ASSERT_TRUE(WaitUntil([&] { return rd.QueueLen() == 0 && log.Count(kLine) == before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Every sample is dropped; the line is written for the first, the repeats are counted.
    EXPECT_EQ(log.Count(kLine), before + 1);
    EXPECT_EQ(rd.BatchLen(), 0u);
  }
  EXPECT_EQ(up.calls(), 0);
}

TEST(ReceiveData, SmallPackageSizeSendsEverySampleAlone) {
  for (int64_t size : {0, 1}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    Install({.size = size, .datadir = tmp / "spool"});
    ScriptedUpstream up;
    ReceiveData rd(100, Opts(up));
    rd.StoreMetricValue(100);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd.Enqueue(Sample(i)));
    ASSERT_TRUE(WaitUntil([&] { return up.received().size() == 5; }));
    EXPECT_EQ(up.batch_sizes(), (std::vector<size_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(up.received(), Samples(0, 5));
  }
}

TEST(ReceiveData, BatchBySizeThenByTimer) {
  TempDir tmp;
  Install({.size = 100, .frequency = 1, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  ReceiveData rd(1000, Opts(up));
  rd.StoreMetricValue(1000);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(rd.Enqueue(Sample(i)));
  ASSERT_TRUE(WaitUntil([&] { return up.received().size() == 200; }));
  EXPECT_EQ(up.batch_sizes(), (std::vector<size_t>{100, 100}));
  EXPECT_EQ(rd.BatchLen(), 50u);
  // The rest goes out with the timer, never as an empty batch.
  rd.PackageDataTimer(1);
  ASSERT_TRUE(WaitUntil([&] { return up.received().size() == 250; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(up.batch_sizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(up.received(), Samples(0, 250));
  EXPECT_EQ(up.calls(), 3);
}

TEST(ReceiveData, ThreeAttemptsThenSpool) {
  TempDir tmp;
  Install({.size = 1000, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  ReceiveData rd(100, Opts(up, &clock));
  const int64_t retries0 = GetTransferRetryNum();
  // Fails twice, then succeeds: nothing spooled.
  up.Script({false, false, true});
  for (auto& m : Samples(0, 3)) rd.appendData(m);
  rd.sendData();
  EXPECT_EQ(up.retries(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(up.received(), Samples(0, 3));
  EXPECT_EQ(GetTransferRetryNum() - retries0, 2);
  EXPECT_TRUE(ListNames(tmp / "spool").empty());
  // Failed attempts of a delivered batch hold the replay only until that success.
  const ReplayGate& gate = rd.spool().gate(false);
  EXPECT_FALSE(gate.live_failing());
  EXPECT_EQ(gate.recoveries(), 0);
  // Three failures: the batch lands in a spool file named by the current second.
  up.fail = true;
  for (auto& m : Samples(3, 4)) rd.appendData(m);
  rd.sendData();
  EXPECT_EQ(up.calls(), 6);
  EXPECT_EQ(GetTransferRetryNum() - retries0, 4);
  EXPECT_EQ(ListNames(tmp / "spool"), (std::vector<std::string>{std::to_string(clock.t.load())}));
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(3, 4));
  EXPECT_EQ(rd.BatchLen(), 0u);
  // A spooled batch is an outage: the replay holds until a success ends it, then spreads.
  EXPECT_TRUE(gate.live_failing());
  up.fail = false;
  rd.appendData(Sample(9));
  rd.sendData();
  EXPECT_FALSE(gate.live_failing());
  EXPECT_EQ(gate.recoveries(), 1);
}

TEST(ReceiveData, ResendDisabledLosesFailedBatchesButSpoolsDuringBackoff) {
  TempDir tmp;
  Install({.resend = false, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  ReceiveData rd(100, Opts(up, &clock));
  up.fail = true;
  for (int i = 0; i < 10; ++i) {
    rd.appendData(Sample(i));
    rd.sendData();
  }
  EXPECT_TRUE(ListNames(tmp / "spool").empty());
  EXPECT_EQ(rd.MainBackoff().step, 30);
  rd.appendData(Sample(10));
  rd.sendData();
  EXPECT_EQ(up.calls(), 30);
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(10, 1));
}

TEST(ReceiveData, BackoffGrowsPerAllFailingWindowAndClearsOnSuccess) {
  TempDir tmp;
  Install({.datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  ReceiveData rd(100, Opts(up, &clock));
  int seq = 0;
  auto send = [&] {
    rd.appendData(Sample(seq++));
    rd.sendData();
  };
  auto in_band = [](const Backoff& b) {
    return b.length >= b.step * 8 / 10 && b.length <= b.step * 12 / 10;
  };
  up.fail = true;
  // A window of ten all-failing sends starts a back-off of 30 s ± 20 %.
  for (int i = 0; i < 10; ++i) send();
  EXPECT_EQ(up.calls(), 30);
  Backoff b = rd.MainBackoff();
  EXPECT_EQ(b.step, 30);
  EXPECT_TRUE(in_band(b)) << b.length;
  EXPECT_EQ(b.start, clock.t.load());
  EXPECT_TRUE(b.failing);
  // During the back-off batches go straight to the spool without a call; that window closes
  // without changing anything.
  clock.Advance(10);
  size_t spooled_before = Spooled(tmp / "spool").size();
  for (int i = 0; i < 10; ++i) send();
  EXPECT_EQ(up.calls(), 30);
  EXPECT_EQ(Spooled(tmp / "spool").size(), spooled_before + 10);
  EXPECT_EQ(rd.MainBackoff().step, 30);
  // Each further all-failing window after the back-off ends steps it: 60, 120, 300, 300.
  // The path is failing now: each batch is tried once, without retries.
  const int64_t retries0 = GetTransferRetryNum();
  for (int64_t want : {60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    clock.Advance(rd.MainBackoff().length + 1);
    int calls = up.calls();
    for (int i = 0; i < 10; ++i) send();
    EXPECT_EQ(up.calls(), calls + 10);
    EXPECT_EQ(rd.MainBackoff().step, want);
    EXPECT_TRUE(in_band(rd.MainBackoff())) << rd.MainBackoff().length;
    EXPECT_EQ(rd.MainBackoff().start, clock.t.load());
  }
  EXPECT_EQ(GetTransferRetryNum(), retries0);
  // Nine failures and one success: the back-off is cleared.
  clock.Advance(rd.MainBackoff().length + 1);
  for (int i = 0; i < 9; ++i) send();
  up.Script({true});
  send();
  EXPECT_EQ(rd.MainBackoff().length, 0);
  EXPECT_EQ(rd.MainBackoff().step, 0);
  EXPECT_EQ(rd.MainBackoff().start, 0);
  EXPECT_FALSE(rd.MainBackoff().failing);
  // Nothing was lost: every batch was either spooled or received.
  EXPECT_EQ(Spooled(tmp / "spool").size() + up.received().size(), static_cast<size_t>(seq));
}

TEST(ReceiveData, FailingPathTriesEachBatchOnceUntilASendSucceeds) {
  TempDir tmp;
  Install({.datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  ReceiveData rd(100, Opts(up, &clock));
  int seq = 0;
  auto send = [&] {
    rd.appendData(Sample(seq++));
    rd.sendData();
  };
  up.fail = true;
  for (int i = 0; i < 10; ++i) send();
  ASSERT_TRUE(rd.MainBackoff().failing);
  clock.Advance(rd.MainBackoff().length + 1);
  // One attempt per batch while failing: a success on a first attempt ends it.
  up.Script({false, false, true});
  for (int i = 0; i < 3; ++i) send();
  EXPECT_EQ(up.calls(), 33);
  EXPECT_FALSE(rd.MainBackoff().failing);
  EXPECT_EQ(up.received(), Samples(12, 1));
  // Healthy again: three attempts per batch.
  up.Script({false, false, false});
  send();
  EXPECT_EQ(up.calls(), 36);
  const std::vector<int> retries = up.retries();
  EXPECT_EQ(std::vector<int>(retries.end() - 6, retries.end()), (std::vector<int>{0, 0, 0, 0, 1, 2}));
}

TEST(ReceiveData, BackoffCountsFromTheEndOfTheSendThatClosedTheWindow) {
  TempDir tmp;
  Install({.datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  PipelineOptions o = Opts(up, &clock);
  // Every failed call takes 20 s of the clock (a transfer.timeout of 20 s).
  Sender inner = up.sender();
  o.sender.Update = [&, inner](const std::vector<MetricValue>& b, int k) {
    clock.Advance(20);
    return inner.Update(b, k);
  };
  ReceiveData rd(100, o);
  up.fail = true;
  for (int i = 0; i < 9; ++i) {
    rd.appendData(Sample(i));
    rd.sendData();
  }
  const int64_t closing_start = clock.t.load();
  rd.appendData(Sample(9));
  rd.sendData();
  // The closing send took 60 s: the back-off starts where it ended, so a back-off shorter
  // than the send is still running after it.
  Backoff b = rd.MainBackoff();
  EXPECT_EQ(b.start, closing_start + 60);
  EXPECT_EQ(b.start, clock.t.load());
  const int calls = up.calls();
  rd.appendData(Sample(10));
  rd.sendData();
  EXPECT_EQ(up.calls(), calls);
  EXPECT_EQ(Spooled(tmp / "spool").back(), Sample(10));
}

TEST(ReceiveData, GrayPath) {
  TempDir tmp;
  // Without transfer.gray the gray path does nothing.
  {
    Install({.datadir = tmp / "spool", .datadirgray = tmp / "spool_gray"});
    ScriptedUpstream up;
    FakeClock clock;
    ReceiveData rd(100, Opts(up, &clock));
    up.fail = true;
    const int64_t gray_retries0 = GetTransferGrayRetryNum();
    for (int i = 0; i < 10; ++i) {
      rd.appendData(Sample(i));
      rd.sendData();
    }
    EXPECT_EQ(up.calls(true), 0);
    EXPECT_EQ(rd.GrayBackoff().length, 0);
    EXPECT_EQ(GetTransferGrayRetryNum(), gray_retries0);
    EXPECT_FALSE(std::filesystem::exists(tmp / "spool_gray"));
  }
  // With it every batch also goes to the gray service, with its own back-off and spool.
  {
    Install({.datadir = tmp / "spool2", .datadirgray = tmp / "spool2_gray", .gray = "gray-ns"});
    ScriptedUpstream up;
    FakeClock clock;
    ReceiveData rd(100, Opts(up, &clock));
    up.fail_gray = true;
    const int64_t gray_retries0 = GetTransferGrayRetryNum();
    for (int i = 0; i < 10; ++i) {
      rd.appendData(Sample(i));
      rd.sendData();
    }
    EXPECT_EQ(up.received(), Samples(0, 10));
    EXPECT_EQ(up.calls(true), 30);
    EXPECT_EQ(GetTransferGrayRetryNum() - gray_retries0, 20);
    EXPECT_EQ(rd.GrayBackoff().step, 30);
    EXPECT_EQ(rd.MainBackoff().step, 0);
    EXPECT_EQ(Spooled(tmp / "spool2_gray"), Samples(0, 10));
    // During the gray back-off the gray copy is spooled without a call; main still sends.
    rd.appendData(Sample(10));
    rd.sendData();
    EXPECT_EQ(up.calls(true), 30);
    EXPECT_EQ(up.received(), Samples(0, 11));
    EXPECT_EQ(Spooled(tmp / "spool2_gray"), Samples(0, 11));
    EXPECT_FALSE(std::filesystem::exists(tmp / "spool2"));
  }
}

TEST(ReceiveData, StopFlushSpoolsQueueAndBatchAndNextStartReplaysThem) {
  TempDir tmp;
  Install({.size = 1000, .splittime = 60, .datadir = tmp / "spool"});
  FakeClock clock;
  {
    ScriptedUpstream up;
    ReceiveData rd(1000, Opts(up, &clock));
    // 30 samples in the batch, 20 still queued (no consumer runs).
    for (auto& m : Samples(0, 30)) rd.appendData(m);
    for (auto& m : Samples(30, 20)) ASSERT_TRUE(rd.Enqueue(m));
    EXPECT_EQ(rd.FlushToSpool(std::chrono::seconds(2)), 50u);
    EXPECT_FALSE(rd.Enqueue(Sample(99)));
    EXPECT_EQ(up.calls(), 0);
  }
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(0, 50));
  // The next start replays them once the file is closed.
  clock.Advance(61);
  ScriptedUpstream up;
  ReceiveData rd(1000, Opts(up, &clock));
  rd.FillPointTimmer(tmp / "spool");
  ASSERT_TRUE(WaitUntil([&] { return ListNames(tmp / "spool").empty(); }));
  EXPECT_EQ(up.received(), Samples(0, 50));
}

TEST(ReceiveData, StopFlushCutsARetryPauseShort) {
  TempDir tmp;
  Install({.size = 1000, .frequency = 1, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  PipelineOptions o = Opts(up);
  o.pause_unit = std::chrono::seconds(60);  // a retry pause would take minutes
  ReceiveData rd(1000, o);
  up.fail = true;
  for (auto& m : Samples(0, 10)) rd.appendData(m);
  rd.PackageDataTimer(1);
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 1; }));
  for (auto& m : Samples(10, 5)) ASSERT_TRUE(rd.Enqueue(m));
  auto t0 = std::chrono::steady_clock::now();
  rd.FlushToSpool(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // The batch was spooled by the send it belonged to, the queue by the flush: each once.
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(0, 15));
}

TEST(ReceiveData, StopFlushGivesUpOnAHangingCallWithinItsBudget) {
  TempDir tmp;
  Install({.size = 5, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  ReceiveData rd(1000, Opts(up));
  rd.StoreMetricValue(1000);
  up.Hold(true);
  for (auto& m : Samples(0, 5)) ASSERT_TRUE(rd.Enqueue(m));
  ASSERT_TRUE(up.WaitForCallers(1));
  for (auto& m : Samples(5, 3)) ASSERT_TRUE(rd.Enqueue(m));
  ASSERT_TRUE(WaitUntil([&] { return rd.QueueLen() == 3; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rd.FlushToSpool(std::chrono::milliseconds(400)), 8u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The batch in flight is kept too (it may arrive twice rather than never).
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(0, 8));
  up.Hold(false);
}

TEST(ReceiveData, StopFlushTakesTheBatchInFlightOverOnce) {
  TempDir tmp;
  Install({.size = 5, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  ReceiveData rd(1000, Opts(up));
  rd.StoreMetricValue(1000);
  up.Hold(true);
  up.fail = true;
  for (auto& m : Samples(0, 5)) ASSERT_TRUE(rd.Enqueue(m));
  ASSERT_TRUE(up.WaitForCallers(1));
  EXPECT_EQ(rd.FlushToSpool(std::chrono::milliseconds(300)), 5u);
  // The interrupted send now fails: the flush has spooled its batch already.
  up.Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return up.calls() >= 1 && rd.BatchLen() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(0, 5));
}

TEST(ReceiveData, MainAndGrayDownTogetherSpoolToTheirOwnDirectories) {
  TempDir tmp;
  Install({.size = 1000, .datadir = tmp / "spool", .datadirgray = tmp / "spool_gray", .gray = "g"});
  FakeClock clock;
  ScriptedUpstream up;
  up.fail = true;
  up.fail_gray = true;
  ReceiveData rd(1000, Opts(up, &clock));
  for (auto& m : Samples(0, 4)) rd.appendData(m);
  rd.sendData();
  clock.Advance(10);  // within resend.splittime of the first files
  for (auto& m : Samples(4, 2)) rd.appendData(m);
  rd.sendData();
  EXPECT_EQ(Spooled(tmp / "spool"), Samples(0, 6));
  EXPECT_EQ(Spooled(tmp / "spool_gray"), Samples(0, 6));
  EXPECT_EQ(ListNames(tmp / "spool_gray").size(), 1u);
}

// What the health route and the supervision read: the last acknowledgement, the first failure
// since, and how long the consumer has been held by one sample.
TEST(ReceiveData, AcknowledgementsAndConsumerProgress) {
  TempDir tmp;
  Install({.size = 1, .datadir = tmp / "spool"});
  ScriptedUpstream up;
  FakeClock clock;
  ReceiveData rd(1000, Opts(up, &clock));
  EXPECT_EQ(rd.LastAckTime(), 0);
  EXPECT_EQ(rd.UnackedSince(), 0);
  const int64_t t0 = clock.t.load();

  up.fail = true;
  rd.appendData(Sample(0));  // a batch of one: sent at once, three attempts, spooled
  EXPECT_EQ(rd.UnackedSince(), t0);
  clock.Advance(7);
  rd.appendData(Sample(1));
  EXPECT_EQ(rd.UnackedSince(), t0);  // the first failure since the last acknowledgement
  EXPECT_EQ(rd.LastAckTime(), 0);
  up.fail = false;
  rd.appendData(Sample(2));
  EXPECT_EQ(rd.LastAckTime(), t0 + 7);
  EXPECT_EQ(rd.UnackedSince(), 0);

  // The back-off as the supervision reads it, without the send lock: set by a window of ten
  // failed sends.
  up.fail = true;
  for (int i = 0; i < 17; ++i) rd.appendData(Sample(10 + i));  // 7 close the open window
  EXPECT_GE(rd.MainBackoffNow().length, 24);  // the first step, 30 s ± 20 %
  EXPECT_LE(rd.MainBackoffNow().length, 36);
  EXPECT_EQ(rd.MainBackoffNow().start, rd.MainBackoff().start);
  up.fail = false;
  clock.Advance(37);  // past the back-off: sends call the transfer service again

  // The consumer waiting for samples is idle; held by a send that hangs it is busy.
  rd.StoreMetricValue(1000);
  EXPECT_EQ(rd.ConsumerBusyFor().count(), 0);
  up.Hold(true);
  ASSERT_TRUE(rd.Enqueue(Sample(3)));
  ASSERT_TRUE(up.WaitForCallers(1));
  ASSERT_TRUE(WaitUntil([&] { return rd.ConsumerBusyFor() >= std::chrono::milliseconds(50); }));
  up.Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return rd.ConsumerBusyFor().count() == 0; }));
}
