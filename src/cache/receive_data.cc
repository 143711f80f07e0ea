#include "cache/receive_data.h"

#include <chrono>
#include <cstdio>

#include "cache/send_timing.h"
#include "common/random.h"
#include "config/config.h"
#include "grpc/stats.h"
#include "log/log.h"

int64_t GetTransferRetryNum() { return TransferRetryNum.load(std::memory_order_relaxed); }
int64_t GetTransferGrayRetryNum() { return TransferGrayRetryNum.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// SampleQueue

SampleQueue::SampleQueue(int64_t capacity)
    : capacity_(capacity < 0 ? 0 : capacity), room_(capacity_ > 0 ? capacity_ : 1) {}

bool SampleQueue::Push(MetricValue m, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!closed_ && q_.size() >= room_) {
    ++waiting_producers_;
    not_full_.wait(lock, stop, [&] { return closed_ || q_.size() < room_; });
    --waiting_producers_;
  }
  if (closed_ || q_.size() >= room_) return false;
  q_.push_back(std::move(m));
  bool wake = waiting_consumers_ > 0;
  lock.unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

bool SampleQueue::Pop(MetricValue& out, int64_t& len_after, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (q_.empty() && !closed_) {
    ++waiting_consumers_;
    not_empty_.wait(lock, stop, [&] { return closed_ || !q_.empty(); });
    --waiting_consumers_;
  }
  if (closed_ || q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  // A producer waiting for room fills the freed place at once, so the queue counts as full
  // again at this moment.
  size_t refill = std::min<size_t>(static_cast<size_t>(waiting_producers_), room_ - q_.size());
  len_after = static_cast<int64_t>(q_.size() + refill);
  bool wake = waiting_producers_ > 0;
  lock.unlock();
  if (wake) not_full_.notify_one();
  return true;
}

std::vector<MetricValue> SampleQueue::CloseAndDrain() {
  std::vector<MetricValue> out;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    out.reserve(q_.size());
    for (auto& m : q_) out.push_back(std::move(m));
    q_.clear();
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  return out;
}

size_t SampleQueue::Length() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// ---------------------------------------------------------------------------------------------
// ReceiveData

namespace {

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool BackoffRunning(const Backoff& b, int64_t t) {
  return b.start > 0 && b.length > 0 && t - b.start < b.length;
}

}  // namespace

ReceiveData::ReceiveData(int64_t queue_len, PipelineOptions opts)
    : opts_(WithDefaults(std::move(opts))), spool_(opts_), queue_(queue_len) {}

ReceiveData::~ReceiveData() {
  stopping_.request_stop();
  queue_.CloseAndDrain();
  tasks_.StopAll();
}

void ReceiveData::StartWriteAhead(const std::string& dir) {
  const uint64_t first = dir.empty() ? 1 : spool_.RecoverWriteAhead(dir);
  wal_ = std::make_unique<WriteAhead>(dir, first);
}

size_t ReceiveData::EnqueuePass(std::vector<MetricValue> pass, std::stop_token stop) {
  {
    std::unique_lock l(pass_mu_);
    if (!pass_cv_.wait(l, stop, [&] { return !pass_busy_; })) return 0;
    pass_busy_ = true;
  }
  // The write-ahead file and the queue see the passes in the same order. A pass cut short by
  // a stop leaves its rest in the write-ahead file: it is settled late, never early.
  if (wal_) wal_->Append(pass);
  size_t queued = 0;
  for (auto& m : pass) {
    if (!queue_.Push(std::move(m), stop)) break;
    ++queued;
  }
  {
    std::lock_guard l(pass_mu_);
    pass_busy_ = false;
  }
  pass_cv_.notify_one();
  return queued;
}

bool ReceiveData::Enqueue(MetricValue m, std::stop_token stop) {
  std::vector<MetricValue> pass;
  pass.push_back(std::move(m));
  return EnqueuePass(std::move(pass), std::move(stop)) == 1;
}

bool ReceiveData::Pause(int max_units) {
  auto d = opts_.pause_unit * RandInt(max_units);
  if (d.count() <= 0) return !stopping_.stop_requested();
  return SleepFor(stopping_.get_token(), d);
}

void ReceiveData::StoreMetricValue(int64_t queue_len) {
  tasks_.Start("consumer", [this, queue_len](std::stop_token stop) { ConsumerLoop(stop, queue_len); });
}

void ReceiveData::ConsumerLoop(std::stop_token stop, int64_t queue_len) {
  auto start_delay = opts_.pause_unit * RandInt(10);
  if (start_delay.count() > 0 && !SleepFor(stop, start_delay)) return;
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  for (;;) {
    MetricValue m;
    int64_t len_after = 0;
    consumer_busy_since_.store(0);
    if (!queue_.Pop(m, len_after, stop)) return;
    consumer_busy_since_.store(SteadyMillis());
    const uint64_t seq = taken_++;
    if (len_after < queue_len) {
      appendData(std::move(m), seq + 1);
    } else {
      if (auto held = drop_log_.Allow()) {
        ERROR(std::string("[cache][StoreMetricValue] receiveQueue len exceed!") + RepeatNote(*held));
      }
      // Settled now only when no batch is open before it; a send in progress is not waited
      // for (the sample then leaves the write-ahead file with the next batch).
      std::unique_lock lock(mu_, std::try_to_lock);
      if (lock && items_.empty() && wal_) wal_->Settle(seq + 1);
    }
  }
}

void ReceiveData::appendData(MetricValue m, uint64_t seq_end) {
  std::lock_guard lock(mu_);
  if (stopping_.stop_requested()) {
    // The stop flush has already spooled the batch: this sample follows it.
    auto cfg = Config();
    if (cfg->resend.enabled) spool_.Store(cfg->resend.datadir, {std::move(m)});
    if (wal_ && seq_end > 0) wal_->Settle(seq_end);
    return;
  }
  if (seq_end > 0) batch_end_ = seq_end;
  items_.push_back(std::move(m));
  if (static_cast<int64_t>(items_.size()) >= Config()->package.size) SendLocked(items_);
}

void ReceiveData::PackageDataTimer(int64_t seconds) {
  auto period = SecondsToMillis(std::max<int64_t>(seconds, 1));
  tasks_.Start("batch-timer", [this, period](std::stop_token stop) {
    // Only the sends move with the jitter: samples keep their collection timestamps.
    Ticker ticker(period, TickSpread::kJittered);
    while (ticker.Wait(stop)) {
      std::lock_guard lock(mu_);
      if (!items_.empty() && !stopping_.stop_requested()) SendLocked(items_);
    }
  });
}

void ReceiveData::FillPointTimmer(const std::string& dir) {
  tasks_.Start("replay", [this, dir](std::stop_token stop) {
    while (SleepFor(stop, opts_.replay_period)) spool_.ReplayPass(dir, stop);
  });
}

void ReceiveData::sendData() {
  std::lock_guard lock(mu_);
  SendLocked(items_);
}

void ReceiveData::startToStore(const std::string& dir) {
  std::lock_guard lock(mu_);
  spool_.Store(dir, items_);
}

bool ReceiveData::SendWithRetries(const std::vector<MetricValue>& batch, bool gray) {
  ReplayGate& gate = spool_.gate(gray);
  const int attempts = (gray ? gray_backoff_ : main_backoff_).failing ? 1 : 3;
  for (int k = 0; k < attempts; ++k) {
    if (k > 0) {
      (gray ? TransferGrayRetryNum : TransferRetryNum).fetch_add(1, std::memory_order_relaxed);
      // A stop cuts the pauses short; the batch then goes to the spool.
      if (!Pause(k == 1 ? 5 : 30)) return false;
    }
    if (gray) {
      if (opts_.sender.UpdateGary(batch)) {
        window_.SuccessCountGray.fetch_add(1);
        gray_backoff_.failing = false;
        gate.LiveSucceeded();
        return true;
      }
      window_.FailedCountGray.fetch_add(1);
      gate.LiveFailed();
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", k);
    } else {
      if (opts_.sender.Update(batch, k)) {
        window_.SuccessCount.fetch_add(1);
        last_ack_.store(opts_.now());
        unacked_since_.store(0);
        main_backoff_.failing = false;
        gate.LiveSucceeded();
        return true;
      }
      window_.FailedCount.fetch_add(1);
      int64_t none = 0;
      unacked_since_.compare_exchange_strong(none, opts_.now());
      gate.LiveFailed();
      ERROR("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ", k);
    }
    if (stopping_.stop_requested()) return false;
  }
  gate.SendFailed();
  return false;
}

void ReceiveData::SendLocked(std::vector<MetricValue>& batch) {
  auto cfg = Config();
  const int64_t t = opts_.now();
  window_.ReqCount.fetch_add(1);
  {
    std::lock_guard l(inflight_mu_);
    inflight_ = &batch;
    inflight_taken_ = false;
  }

  // Main path. The batch goes to the spool once: by this send, or by the stop flush when it
  // took the batch over while the send was still running.
  bool spool_main = BackoffRunning(main_backoff_, t) ||
                    (!SendWithRetries(batch, false) && cfg->resend.enabled);
  bool taken = false;
  {
    std::lock_guard l(inflight_mu_);
    taken = inflight_taken_;
    inflight_ = nullptr;
  }
  if (spool_main && !taken) spool_.Store(cfg->resend.datadir, batch);

  // Gray path.
  if (BackoffRunning(gray_backoff_, t)) {
    std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: %lld\n",
                static_cast<long long>(window_.ReqCount.load()),
                static_cast<long long>(window_.SuccessCountGray.load()),
                static_cast<long long>(window_.FailedCountGray.load()),
                static_cast<long long>(gray_backoff_.start), static_cast<long long>(gray_backoff_.length));
    std::fflush(stdout);
    spool_.Store(cfg->resend.datadirgray, batch);
  } else if (!cfg->transfer.gray.empty()) {
    if (stopping_.stop_requested()) {
      if (cfg->resend.enabled) spool_.Store(cfg->resend.datadirgray, batch);
    } else if (!SendWithRetries(batch, true) && cfg->resend.enabled) {
      spool_.Store(cfg->resend.datadirgray, batch);
    }
  }

  batch.clear();
  batch.shrink_to_fit();
  // The batch is delivered, spooled or dropped as configured: the write-ahead file lets go.
  if (wal_) wal_->Settle(batch_end_);
  UpdateBackoff(t, opts_.now());
}

void ReceiveData::UpdateBackoff(int64_t t, int64_t t_end) {
  if (window_.ReqCount.load() < 10) return;
  auto step = [&](Backoff& b, int64_t failed, int64_t succeeded) {
    if (failed > 0 && t - b.start > b.length) {
      if (succeeded == 0) {
        b.start = t_end;
        b.step = send_timing::NextBackoffStep(b.step);
        b.length = send_timing::BackoffLength(b.step, RandomU64());
        b.failing = true;
      } else {
        b = Backoff{};
      }
    }
  };
  step(main_backoff_, window_.FailedCount.load(), window_.SuccessCount.load());
  step(gray_backoff_, window_.FailedCountGray.load(), window_.SuccessCountGray.load());
  {
    std::lock_guard l(backoff_seen_mu_);
    main_backoff_seen_ = main_backoff_;
  }
  window_.ReqCount.store(0);
  window_.SuccessCount.store(0);
  window_.FailedCount.store(0);
  window_.SuccessCountGray.store(0);
  window_.FailedCountGray.store(0);
}

size_t ReceiveData::FlushToSpool(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  stopping_.request_stop();  // pauses of a running send end now; nothing new is sent
  std::vector<MetricValue> queued = queue_.CloseAndDrain();
  auto cfg = Config();
  if (!cfg->resend.enabled) return 0;
  const std::string& dir = cfg->resend.datadir;

  std::unique_lock lock(mu_, std::defer_lock);
  std::vector<MetricValue> out;
  // Leave a quarter of the budget for the write itself.
  if (lock.try_lock_until(deadline - budget / 4)) {
    out = std::move(items_);
    items_.clear();
  } else {
    // A transfer call is still running. Its batch may or may not arrive; keeping a copy in
    // the spool may send some samples twice, dropping it may lose them. The flush takes the
    // batch over, so the send no longer spools it when it fails.
    std::lock_guard l(inflight_mu_);
    if (inflight_) {
      out = *inflight_;
      inflight_taken_ = true;
    }
    WARNF("[cache][FlushToSpool] a send is still running, its batch of %d samples is spooled by the flush\n",
          out.size());
  }
  out.reserve(out.size() + queued.size());
  for (auto& m : queued) out.push_back(std::move(m));
  if (!out.empty()) spool_.Store(dir, out);
  // Everything queued so far is in the spool now.
  if (wal_) wal_->Settle(wal_->appended());
  INFOF("[cache][FlushToSpool] %d samples written to %s\n", out.size(), dir);
  return out.size();
}

size_t ReceiveData::BatchLen() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::chrono::milliseconds ReceiveData::ConsumerBusyFor() const {
  const int64_t since = consumer_busy_since_.load();
  return std::chrono::milliseconds(since == 0 ? 0 : std::max<int64_t>(SteadyMillis() - since, 0));
}

Backoff ReceiveData::MainBackoffNow() const {
  std::lock_guard l(backoff_seen_mu_);
  return main_backoff_seen_;
}

Backoff ReceiveData::MainBackoff() const {
  std::lock_guard lock(mu_);
  return main_backoff_;
}

Backoff ReceiveData::GrayBackoff() const {
  std::lock_guard lock(mu_);
  return gray_backoff_;
}

namespace {
std::atomic<ReceiveData*> g_cache{nullptr};
}  // namespace

ReceiveData* ReceiveDataCache() { return g_cache.load(std::memory_order_acquire); }

ReceiveData* InitReceiveDataCache(int64_t queue_len, PipelineOptions opts) {
  auto* rd = new ReceiveData(queue_len, std::move(opts));  // lives until the process ends
  g_cache.store(rd, std::memory_order_release);
  return rd;
}
