// The sample queue and the batch sender.
//
// Built-in samples go through a bounded queue to one consumer task that gathers them into a
// batch. A batch is sent when it reaches package.size samples or when the batch timer fires,
// with up to three attempts and random pauses; after a window of ten sends without a success
// the path backs off (30, 60, 120, then 300 s, each ± 20 %, counted from the end of the send
// that closed the window) and batches go straight to the disk spool. From that window until
// a send succeeds, each batch gets one attempt only, so a long outage costs no more calls
// than steady sending. Every attempt is reported to the path's replay gate.
// The same batch goes to the gray transfer service when transfer.gray is set.
//
// Lock order: the ReceiveData lock is the outermost lock of the agent; a send holds it while
// the transfer client and the spool writer take their own locks for short moments.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cache/spool.h"
#include "cache/write_ahead.h"
#include "common/error.h"
#include "common/task.h"
#include "define/metric_value.h"

// Retries towards the main and the gray transfer service (only grow; the counters live with
// the transfer client's figures in grpc/stats.h and are changed here and by the replay).
int64_t GetTransferRetryNum();
int64_t GetTransferGrayRetryNum();

// The bounded queue between the collector tasks and the consumer. Capacity 0 behaves as a
// hand-over: every sample taken finds the queue "full" and is dropped by the consumer.
class SampleQueue {
 public:
  explicit SampleQueue(int64_t capacity);

  // Waits while the queue is full. False when the queue was closed or stop was requested
  // (the sample is not queued).
  bool Push(MetricValue m, std::stop_token stop = {});
  // Waits for a sample. `len_after` receives the length the queue has right after the take,
  // counting a producer that was waiting and now fills the freed place.
  bool Pop(MetricValue& out, int64_t& len_after, std::stop_token stop);
  // Takes everything queued and refuses further samples (the stop flush).
  std::vector<MetricValue> CloseAndDrain();
  size_t Length() const;
  int64_t capacity() const { return capacity_; }

 private:
  const int64_t capacity_;
  const size_t room_;  // max(capacity, 1)
  mutable std::mutex mu_;
  std::condition_variable_any not_full_, not_empty_;
  std::deque<MetricValue> q_;  // guarded by mu_
  int waiting_producers_ = 0;  // guarded by mu_
  int waiting_consumers_ = 0;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

// Back-off state of one path (seconds).
struct Backoff {
  int64_t start = 0;   // StartSleepTime: Unix time the back-off began; 0 = none
  int64_t length = 0;  // SleepTime: the step ± 20 %
  int64_t step = 0;    // the ladder's step: 0, 30, 60, 120 or 300
  bool failing = false;  // a window closed without a success and no send succeeded since
};

class ReceiveData {
 public:
  // A ReceiveData owns its tasks; destroying it stops and joins them (production never does).
  ReceiveData(int64_t queue_len, PipelineOptions opts = {});
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Start-up, before the first sample is queued: moves what the write-ahead files of an agent
  // that ended left in dir to its spool, then keeps the write-ahead file of this run there.
  // An empty dir (resend.enabled false) writes none.
  void StartWriteAhead(const std::string& dir);

  // Puts the samples of one collection pass on the bounded queue, in order, waiting while it
  // is full; with the write-ahead file they are first appended to it in one write. Passes go
  // in one at a time. Returns how many were queued: fewer when the agent is stopping (the
  // queue no longer takes samples) or stop was requested.
  size_t EnqueuePass(std::vector<MetricValue> pass, std::stop_token stop = {});
  // One sample as a pass of its own. False when it was not queued.
  bool Enqueue(MetricValue m, std::stop_token stop = {});

  // Starts the consumer task and returns. `queue_len` is package.queuelen.
  void StoreMetricValue(int64_t queue_len);
  // Starts the batch timer task (period in seconds, each ± 10 %, the first after a random
  // offset in [0, period)) and returns.
  void PackageDataTimer(int64_t seconds);
  // Starts the replay task of one spool directory and returns.
  void FillPointTimmer(const std::string& dir);

  // Appends one sample to the current batch. seq_end: the number after the sample's in the
  // write-ahead file's order (the consumer's), 0 when it has none.
  void appendData(MetricValue m, uint64_t seq_end = 0);
  // Sends the current batch (main path, then gray path) and starts a new one; holds the lock
  // for the whole operation.
  void sendData();
  // Appends the current batch to the spool directory dir (takes the lock).
  void startToStore(const std::string& dir);

  // The stop flush: the queue stops taking samples, and what it held plus the current batch
  // are appended to the spool of resend.datadir when resend.enabled. A send in progress is cut
  // short (its pauses end, its batch goes to the spool); the whole flush gives up after
  // `budget`. Returns the number of samples written to the spool.
  size_t FlushToSpool(std::chrono::milliseconds budget);

  // Inspection (statistics and tests).
  size_t QueueLen() const { return queue_.Length(); }
  size_t BatchLen() const;
  Backoff MainBackoff() const;
  Backoff GrayBackoff() const;
  // The main path's back-off without waiting for a send in progress (the supervision and the
  // health route must not wait behind a hanging transfer service).
  Backoff MainBackoffNow() const;
  // How long the consumer has been busy with the sample it took last (handing it to the
  // batch, waiting for a send in progress, sending); zero while it waits for samples.
  std::chrono::milliseconds ConsumerBusyFor() const;
  // Unix s of the last batch the main transfer service acknowledged (0: none yet).
  int64_t LastAckTime() const { return last_ack_.load(); }
  // Unix s of the first failed send of the main path since that acknowledgement (0: none
  // since): batches have been due, and none delivered, from then on.
  int64_t UnackedSince() const { return unacked_since_.load(); }
  Spool& spool() { return spool_; }
  // The write-ahead file (nullptr before StartWriteAhead).
  const WriteAhead* write_ahead() const { return wal_.get(); }

 private:
  struct Window {
    std::atomic<int64_t> ReqCount{0};
    std::atomic<int64_t> SuccessCount{0};
    std::atomic<int64_t> FailedCount{0};
    std::atomic<int64_t> SuccessCountGray{0};
    std::atomic<int64_t> FailedCountGray{0};
  };

  void ConsumerLoop(std::stop_token stop, int64_t queue_len);
  void SendLocked(std::vector<MetricValue>& batch);
  // Three attempts on one path (one while the path is failing); true on success.
  bool SendWithRetries(const std::vector<MetricValue>& batch, bool gray);
  // The window's end: t is the start of the send that closes it, t_end its end.
  void UpdateBackoff(int64_t t, int64_t t_end);
  bool Pause(int max_units);  // RandInt(max_units) units; false when stopping

  PipelineOptions opts_;
  Spool spool_;
  SampleQueue queue_;

  mutable std::timed_mutex mu_;  // guards items_ and the back-off; held for a whole send
  std::vector<MetricValue> items_;
  Backoff main_backoff_;  // guarded by mu_
  Backoff gray_backoff_;  // guarded by mu_
  Window window_;
  mutable std::mutex backoff_seen_mu_;  // innermost
  Backoff main_backoff_seen_;           // guarded by backoff_seen_mu_: main_backoff_ as last set
  std::atomic<int64_t> last_ack_{0};        // Unix s
  std::atomic<int64_t> unacked_since_{0};   // Unix s
  std::atomic<int64_t> consumer_busy_since_{0};  // steady clock ms; 0 while waiting

  // The batch a send is working on on its main path (until it is delivered or spooled),
  // readable by the stop flush when the send does not finish in time. The flush that copies
  // it sets inflight_taken_, and the send then leaves the spooling to the flush.
  std::mutex inflight_mu_;
  const std::vector<MetricValue>* inflight_ = nullptr;  // guarded by inflight_mu_
  bool inflight_taken_ = false;                         // guarded by inflight_mu_

  LogLimiter drop_log_;  // "receiveQueue len exceed!" lines

  // The write-ahead file. Samples are numbered in queue order (passes go in one at a time);
  // the consumer counts the samples it took (taken_, its own), and batch_end_ is the number
  // after the last sample of the current batch. A finished batch settles everything below its
  // batch_end_; a dropped sample settles up to itself when no batch is open before it.
  std::unique_ptr<WriteAhead> wal_;
  std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  bool pass_busy_ = false;  // guarded by pass_mu_: a pass is being queued
  uint64_t taken_ = 0;      // consumer task only
  uint64_t batch_end_ = 0;  // guarded by mu_

  std::stop_source stopping_;
  TaskGroup tasks_;  // last member: stopped and joined first
};

// The process-wide sample queue and batch; nullptr before start-up creates it.
ReceiveData* ReceiveDataCache();
// Creates ReceiveDataCache with a queue of capacity queue_len (start-up). Never destroyed.
ReceiveData* InitReceiveDataCache(int64_t queue_len, PipelineOptions opts = {});
