// The agent log: a leveled, asynchronous logger writing to files that roll over by size and
// carry the date in their names, plus `Std`, the same logger on standard error.
//
// Callers format their line and hand it to a bounded queue (1000 lines); a writer thread per
// output writes it. The rotation check (file vanished, new day, size reached) runs for each
// line in the order the lines are offered, so file switches happen in line order. The size is
// looked at on every hundredth line; the file name (removed file, new day) at most every 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

// A mutex that spins briefly before sleeping: log calls hold their locks for well under a
// microsecond, and a sleep/wake pair costs far more than that.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  pthread_mutex_t mu_;
};

enum LogLevel : int {
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarn = 3,
  kLevelError = 4,
  kLevelPanic = 5,
  kLevelFatal = 6,
};

// "[DEBUG]" ... "[FATAL]"; "" for anything else.
std::string_view LevelName(int level);
// "debug"/"DEBUG" -> 1, "info"/"INFO" -> 2, "warn"/"WARN" -> 3, "error"/"ERROR" -> 4, else 2.
int ParseLevel(std::string_view name);

// One output stream with its own writer thread.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  static constexpr size_t kQueueLines = 1000;

  // Takes ownership of fd when own_fd is true (it is closed by Close()).
  static std::shared_ptr<Logger> Create(int fd, bool own_fd, std::string prefix, int level);
  ~Logger();

  // Formats the header, appends a line feed when needed and queues the line; drops the line
  // when level is below this logger's level. Waits while the queue is full.
  void Output(int level, std::string_view msg);
  // Writes what is queued, closes the output and ends the writer thread. No further lines.
  void Close();
  // Waits until every queued line is written or the timeout passes. True when drained.
  bool Flush(std::chrono::milliseconds timeout);

  std::string Prefix() const;
  int level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level);
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(ParseLevel(name)); }

 private:
  Logger(int fd, bool own_fd, std::string prefix, int level);
  void Enqueue(std::string_view line);
  void WriterLoop();

  mutable std::mutex mu_;  // held while writing, and for prefix_
  std::string prefix_;
  std::atomic<int> level_;
  int fd_;
  bool own_fd_;

  SpinningMutex qmu_;
  std::condition_variable_any q_not_full_, q_not_empty_, q_drained_;
  std::string pending_;       // guarded by qmu_: queued lines, concatenated
  size_t pending_lines_ = 0;  // guarded by qmu_
  bool writing_ = false;      // guarded by qmu_: the writer holds a batch not yet written
  bool closed_ = false;       // guarded by qmu_
  bool writer_done_ = false;  // guarded by qmu_
};

// Formats "[YYYY-MM-DD hh:mm:ss.micro] [LEVEL]" + msg (+ "\n") for the current local time.
std::string FormatLogLine(int level, std::string_view msg);

// Builds a log file name: dir + "/" + prefix + YYYYMMDD + idx + suffix.
std::string LogFileName(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t idx, std::time_t when);
// The index in a log file name; errors "invalid log filename" and
// "parse idx failed: invalid format".
Result<int> ParseIdx(const std::string& name, const std::string& dir, const std::string& prefix,
                     const std::string& suffix);

// The rotating file behind the agent log.
class RotateLogger {
 public:
  // Opens (or continues) today's newest file in dir. Errors when it cannot be opened.
  static Result<std::unique_ptr<RotateLogger>> New(std::string dir, std::string prefix,
                                                   std::string suffix, int64_t size_mb,
                                                   int level);
  ~RotateLogger();

  void Output(int level, std::string_view msg);
  void Close();
  bool Flush(std::chrono::milliseconds timeout);
  const std::string& prefix() const { return prefix_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level);
  // Path of the file lines currently go to.
  std::string CurrentFile() const;

 private:
  RotateLogger() = default;
  Status OpenLogf();  // opens the file of idx_ and makes it current
  void CheckRotate(uint64_t count);

  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;  // bytes
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int> level_{kLevelDebug};

  mutable SpinningMutex rot_mu_;  // the rotation check, and the fields below
  int64_t idx_ = 0;
  int logf_ = -1;  // current file (owned by logger_)
  std::string logf_name_;
  std::shared_ptr<Logger> logger_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point next_name_check_{};
  static constexpr std::chrono::milliseconds kNameCheckEvery{50};
};

// Creates the agent log (replacing an earlier one, whose queued lines are still written to its
// file). Empty values take the defaults "log", "vostrel_", ".log", 50 MB, "DEBUG". When the file
// cannot be opened, prints "Init Logger fail: <error>" on standard output and exits with 255.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size_mb, const std::string& level);
// Same, but returns the error instead of exiting (for tests and the reload route).
Status TryInitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                     int64_t size_mb, const std::string& level);
void SetLogLevel(const std::string& name);
// Prefix of the agent log ("" before it exists).
std::string LoggerPrefix();
// Path of the agent log's current file ("" before it exists).
std::string LoggerCurrentFile();
// Waits until the agent log and Std have written their queued lines (bounded by timeout).
bool FlushLogs(std::chrono::milliseconds timeout);

// One-shot commands (-T): the agent log's lines from level up go to standard error and no log
// file is created.
void SendAgentLogToStderr(int level);

// Ends the process from any thread with status: writes what the agent log and Std hold
// (bounded wait), then _exit. Static destructors do not run, so the tasks still working are
// not pulled out from under.
[[noreturn]] void ExitAfterFlush(int status);

// Level gate and sink of the agent log; the default logger is created on first use.
bool AgentLogEnabled(int level);
void AgentLogWrite(int level, std::string_view msg);

// `Std`: the plain logger on standard error.
Logger& Std();

template <class... A>
void DEBUGF(std::string_view fmt, const A&... a) {
  if (AgentLogEnabled(kLevelDebug)) AgentLogWrite(kLevelDebug, Sprintf(fmt, a...));
}
template <class... A>
void INFOF(std::string_view fmt, const A&... a) {
  if (AgentLogEnabled(kLevelInfo)) AgentLogWrite(kLevelInfo, Sprintf(fmt, a...));
}
template <class... A>
void WARNF(std::string_view fmt, const A&... a) {
  AgentLogWrite(kLevelWarn, Sprintf(fmt, a...));
}
template <class... A>
void ERRORF(std::string_view fmt, const A&... a) {
  AgentLogWrite(kLevelError, Sprintf(fmt, a...));
}
template <class... A>
void DEBUG(const A&... a) {
  if (AgentLogEnabled(kLevelDebug)) AgentLogWrite(kLevelDebug, Sprintln(a...));
}
template <class... A>
void INFO(const A&... a) {
  if (AgentLogEnabled(kLevelInfo)) AgentLogWrite(kLevelInfo, Sprintln(a...));
}
template <class... A>
void WARN(const A&... a) {
  AgentLogWrite(kLevelWarn, Sprintln(a...));
}
template <class... A>
void ERROR(const A&... a) {
  AgentLogWrite(kLevelError, Sprintln(a...));
}
// An info line of values on `Std`.
template <class... A>
void Info(const A&... a) {
  Std().Output(kLevelInfo, Sprintln(a...));
}

// The standard-error log: "YYYY/MM/DD hh:mm:ss file.cc:123: message\n" written straight to
// descriptor 2 (after start-up that is fatal.log).
void StderrLog(const char* file, int line, std::string_view msg);
#define LOGPRINTF(...) StderrLog(__FILE__, __LINE__, Sprintf(__VA_ARGS__))
#define LOGPRINTLN(...) StderrLog(__FILE__, __LINE__, Sprintln(__VA_ARGS__))
