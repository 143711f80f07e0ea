// The kernel-log watcher: follows the system log (FileFollower), picks out the kernel's lines,
// matches their message against the rules and counts one hit per matched line for the first
// rule that matches (in KernelLogCollector). The record file (<log.logdir>/kernel.record) holds
// the last kernel line handled, so that a restart skips the lines handled before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "funcs/kernel_log.h"
#include "funcs/kernel_log_rules.h"
#include "toolkits/tail/follower.h"

// The record file.
inline constexpr int kRecordRead = 0;
inline constexpr int kRecordWrite = 1;
// Read: the whole record ("" for an empty file, logged). Write: replaces it with data. Any
// other option: the error "bad option". Failures are logged and returned.
Result<std::string> readOrWriteData(const std::string& path, int option,
                                    const std::string& data = "");
// Replaces the record atomically (a temporary file renamed over it), mode 0644.
Status writeDateToFile(const std::string& path, const std::string& data);
// The number of the first line of the file equal to text, 0 when none is or the file cannot be
// read (logged). Lines of any length.
int64_t filescanline(const std::string& path, std::string_view text);
// The number of lines of the file (a last line without a line feed counts), 0 when it cannot be
// read (logged).
int64_t filescaneof(const std::string& path);
// <logdir>/kernel.record ("log" when logdir is empty, as for the agent log).
std::string KernelRecordPath(const std::string& logdir);

// Lets the agent's stop close the watcher between two batches of lines.
struct KlogGate {
  std::mutex mu;
  bool closed = false;  // guarded by mu
};
KlogGate& KernelLogGate();
// Closes the process-wide watcher for good (agent stop). When it returns the watcher handles no
// further line, and every line the record marks handled has its hit in KernelLogCollector.
void StopKernelLogWatcher();

struct KlogWatchOptions {
  std::string messages;  // the followed file
  std::string record;    // the record file
  // The current rules; empty: KlogConfPointer().
  std::function<std::shared_ptr<const KlogRules>()> rules;
  kernelLogAlarm* alarm = nullptr;  // nullptr: KernelLogCollector()
  KlogGate* gate = nullptr;         // nullptr: KernelLogGate()
  FileFollower::Options follow;
};

// Follows the system log and counts the hits. The first open after a start skips the lines
// handled before (the record's line and those before it; all lines present when the record is
// not found, except when the file holds a single line). A file that replaces the followed one
// (rotation by rename, delete and re-create, truncation), or one that did not exist at the
// start, is handled from its first line when it is new: it held no complete line when opened,
// or its first line is not older than the newest line read before (the last line of the
// previous file, or the record's). Otherwise (a symlink to another log, an old file moved into
// place) it is history: the offset rule of a start applies, and when the record is not in it
// every line present is skipped.
class KlogWatcher {
 public:
  explicit KlogWatcher(KlogWatchOptions opts);

  // Follows until stop or until the gate closes. An error when following cannot start.
  Status Run(std::stop_token stop);

  // The follower's events (public for tests and benchmarks).
  void Opened(FileFollower::Open kind);
  // Handles lines first, first + 1, ...: skips those up to the offset and other programs'
  // lines, counts the hits, then writes the last kernel line to the record. False when the
  // gate is closed (nothing handled).
  bool HandleLines(int64_t first, const std::vector<std::string_view>& lines);
  // Lines up to this number of the open file are not handled (readable from any thread).
  int64_t offset() const { return offset_.load(std::memory_order_relaxed); }

 private:
  // Whether a file that replaced the followed one holds only lines written after the ones
  // read before (see above).
  bool NewFileIsNew();

  KlogWatchOptions opts_;
  std::atomic<int64_t> offset_{0};
  std::optional<int64_t> last_line_time_;  // of the newest line delivered (follower thread)
};

// The watcher task: waits (checking every 3 s) until the first rules arrived, then follows the
// host's system log with the record in logdir. Returns when stopped or when following fails.
void CollectKernelLog(std::stop_token stop, std::string logdir);
