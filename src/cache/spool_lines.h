// The spool's line form, shared by the spool files and the write-ahead segments: one JSON line
// per sample, a batch appended in one write (AppendSpoolLine, WriteAll), read back line by line
// (SpoolReader).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "define/metric_value.h"

// Spool lines that could not be decoded (only grows).
extern std::atomic<int64_t> UnmarshalFailedNum;
int64_t GetUnmarshalFailedNum();

// Appends the sample's JSON line (its JSON form and a line feed). A sample without a JSON form
// (a value that is not finite) gives an empty line and false.
bool AppendSpoolLine(std::string& out, const MetricValue& m);

// Writes all of data to fd, retrying short writes and EINTR. 0, or the errno that stopped it
// (ENOSPC for a write that took nothing); written gets the bytes that reached the file.
int WriteAll(int fd, std::string_view data, size_t* written);

// Reads a spool file line by line and decodes each line into a sample. Every line is read
// whole whatever its length; a last line without its line feed is decoded as it stands (a line
// torn by a killed writer does not decode). Undecodable lines add 1 to UnmarshalFailedNum, are
// logged (their first 200 bytes) and skipped; empty lines are skipped silently.
struct DecodeStats {
  size_t lines = 0;
  size_t failed = 0;
};

class SpoolReader {
 public:
  enum class State { kMore, kEnd, kError };
  static constexpr size_t kBlock = 1 << 20;

  // Takes the descriptor, positioned at byte `start` of the file.
  explicit SpoolReader(int fd, uint64_t start = 0);
  ~SpoolReader();
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;

  // Appends decoded samples to out until it holds max (kMore) or the file ends (kEnd). kError:
  // a read failed (error() tells why).
  State Fill(std::vector<MetricValue>& out, size_t max);
  const std::string& error() const { return error_; }
  const DecodeStats& stats() const { return stats_; }
  // File offset just past the last line consumed (the start of the next unread line).
  uint64_t offset() const { return start_ + read_total_ - (len_ - pos_); }

 private:
  struct Impl;
  void DecodeLine(std::string_view line, std::vector<MetricValue>& out);
  bool ReadMore();

  int fd_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<char[]> buf_;  // cap_ bytes
  size_t cap_ = 0, len_ = 0, pos_ = 0;
  bool eof_ = false;
  uint64_t start_ = 0, read_total_ = 0;
  std::string error_;
  DecodeStats stats_;
};
