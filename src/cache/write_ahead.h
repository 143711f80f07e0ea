// The write-ahead file of the sample queue: every sample handed to the queue is also appended
// to a file in the main spool directory (the spool's JSON line form, one write per collector
// pass, no flush to the disk), and leaves it again once it is settled: acknowledged by the
// transfer service, written to the spool, or dropped as configured. A killed agent (kill -9,
// the OOM killer, a crash) thus leaves on disk everything that was accepted and not yet
// settled; the next start moves it to the spool (Spool::RecoverWriteAhead), from where it is
// replayed like any spool file. Only a batch on the wire at the moment of death may arrive
// twice. A power loss loses what the kernel had not yet written back (by default up to about
// 30 s of passes, vm.dirty_expire_centisecs).
//
// The file is a series of segments "wal.<n>" (ascending n), each with the byte offset of its
// first unsettled line in "wal.<n>.sent" (the spool's progress form). A segment takes passes
// until it holds kSegmentBytes; a segment whose samples are all settled is deleted. Samples
// are numbered in the order they were appended, which is the queue's order; settling goes by
// number ("everything below n").
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "log/rate_limit.h"

class WriteAhead {
 public:
  static constexpr uint64_t kSegmentBytes = 1 << 20;

  // Writes segments numbered from first_segment on in dir. An empty dir writes nothing: the
  // calls only count (resend.enabled false: a lost batch stays lost).
  WriteAhead(std::string dir, uint64_t first_segment);
  ~WriteAhead();  // closes the open segment; the files stay
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;

  // Appends the samples' lines in one write; they get the next numbers. A write that fails is
  // logged and cut back: those samples are not covered (their loss at a kill is the old one).
  void Append(const std::vector<MetricValue>& samples);
  // Every sample numbered below seq is settled: whole segments go, the first remaining one
  // records where its unsettled lines start.
  void Settle(uint64_t seq);

  uint64_t appended() const;
  uint64_t settled() const;
  // Bytes of the segments on disk (benchmarks and tests).
  uint64_t bytes() const;

 private:
  struct Segment {
    uint64_t number = 0;
    int fd = -1;             // -1 once closed for appending
    uint64_t first_seq = 0;  // number of its first sample
    std::vector<uint64_t> ends;  // byte offset after each sample's line
    uint64_t progress = 0;       // offset last written to its progress file
  };
  std::string PathOf(uint64_t number) const;
  void RemoveLocked(Segment& s);

  const std::string dir_;
  mutable std::mutex mu_;
  std::deque<Segment> segs_;  // guarded by mu_, oldest first
  uint64_t appended_ = 0;     // guarded by mu_
  uint64_t settled_ = 0;      // guarded by mu_
  uint64_t next_number_;      // guarded by mu_
  LogLimiter error_log_;
};
