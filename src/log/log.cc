#include "log/log.h"

#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

namespace {

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// "[YYYY-MM-DD hh:mm:ss." of the current second, cached per thread.
struct HeaderCache {
  time_t sec = -1;
  char text[32];
  size_t len = 0;
};

}  // namespace

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mu_, &a);
  pthread_mutexattr_destroy(&a);
}
SpinningMutex::~SpinningMutex() { pthread_mutex_destroy(&mu_); }
void SpinningMutex::lock() { pthread_mutex_lock(&mu_); }
void SpinningMutex::unlock() { pthread_mutex_unlock(&mu_); }
bool SpinningMutex::try_lock() { return pthread_mutex_trylock(&mu_) == 0; }

std::string_view LevelName(int level) {
  switch (level) {
    case kLevelDebug: return "[DEBUG]";
    case kLevelInfo: return "[INFO]";
    case kLevelWarn: return "[WARN]";
    case kLevelError: return "[ERROR]";
    case kLevelPanic: return "[PANIC]";
    case kLevelFatal: return "[FATAL]";
    default: return "";
  }
}

int ParseLevel(std::string_view name) {
  if (name == "debug" || name == "DEBUG") return kLevelDebug;
  if (name == "info" || name == "INFO") return kLevelInfo;
  if (name == "warn" || name == "WARN") return kLevelWarn;
  if (name == "error" || name == "ERROR") return kLevelError;
  return kLevelInfo;
}

std::string FormatLogLine(int level, std::string_view msg) {
  thread_local HeaderCache cache;
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  if (tv.tv_sec != cache.sec) {
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    cache.len = std::strftime(cache.text, sizeof cache.text, "[%Y-%m-%d %H:%M:%S.", &tm);
    cache.sec = tv.tv_sec;
  }
  std::string line;
  line.reserve(cache.len + 16 + msg.size());
  line.append(cache.text, cache.len);
  char us[16];
  auto r = std::to_chars(us, us + sizeof us, static_cast<long>(tv.tv_usec));
  line.append(us, r.ptr);
  line += "] ";
  line += LevelName(level);
  line += msg;
  if (!msg.empty() && msg.back() != '\n') line.push_back('\n');
  return line;
}

// ---------------------------------------------------------------------------------------------
// Logger

Logger::Logger(int fd, bool own_fd, std::string prefix, int level)
    : prefix_(std::move(prefix)), level_(level), fd_(fd), own_fd_(own_fd) {}

Logger::~Logger() {
  if (own_fd_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Logger> Logger::Create(int fd, bool own_fd, std::string prefix, int level) {
  std::shared_ptr<Logger> l(new Logger(fd, own_fd, std::move(prefix), level));
  // The writer keeps the logger alive until it has written everything and closed.
  std::thread([self = l] { self->WriterLoop(); }).detach();
  return l;
}

void Logger::Output(int level, std::string_view msg) {
  if (level < level_.load(std::memory_order_relaxed)) return;
  Enqueue(FormatLogLine(level, msg));
}

void Logger::Enqueue(std::string_view line) {
  std::unique_lock lock(qmu_);
  q_not_full_.wait(lock, [&] { return pending_lines_ < kQueueLines || closed_; });
  if (closed_) return;
  pending_.append(line);
  ++pending_lines_;
  if (pending_lines_ == 1) q_not_empty_.notify_one();
}

void Logger::WriterLoop() {
  std::string batch;
  std::unique_lock lock(qmu_);
  for (;;) {
    q_not_empty_.wait(lock, [&] { return pending_lines_ > 0 || closed_; });
    if (pending_lines_ > 0) {
      batch.clear();
      batch.swap(pending_);
      pending_lines_ = 0;
      writing_ = true;
      q_not_full_.notify_all();
      lock.unlock();
      {
        std::lock_guard wl(mu_);
        WriteAll(fd_, batch.data(), batch.size());
      }
      lock.lock();
      writing_ = false;
      if (pending_lines_ == 0) q_drained_.notify_all();
      continue;
    }
    // closed_ and nothing left
    if (own_fd_ && fd_ >= 0) {
      std::lock_guard wl(mu_);
      ::close(fd_);
      fd_ = -1;
    }
    writer_done_ = true;
    q_drained_.notify_all();
    return;
  }
}

void Logger::Close() {
  std::lock_guard lock(qmu_);
  closed_ = true;
  q_not_empty_.notify_all();
  q_not_full_.notify_all();
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(qmu_);
  return q_drained_.wait_for(lock, timeout,
                             [&] { return writer_done_ || (pending_lines_ == 0 && !writing_); });
}

std::string Logger::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

void Logger::SetOutputLevel(int level) {
  std::lock_guard lock(mu_);
  level_.store(level, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// File names

std::string LogFileName(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int64_t idx, std::time_t when) {
  struct tm tm;
  ::localtime_r(&when, &tm);
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return dir + "/" + prefix + date + std::to_string(idx) + suffix;
}

Result<int> ParseIdx(const std::string& name, const std::string& dir, const std::string& prefix,
                     const std::string& suffix) {
  std::string rest = name;
  if (!dir.empty()) {
    if (name.find(dir) == std::string::npos) return Error(Errc::kInvalid, "invalid log filename");
    rest = name.size() > dir.size() ? name.substr(dir.size() + 1) : std::string();
  }
  // prefix and suffix go into the pattern as they are, so a "." in them matches any character.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix, opts);
  std::string g;
  if (!re.ok() || !RE2::PartialMatch(rest, re, &g)) {
    return Error(Errc::kInvalid, "parse idx failed: invalid format");
  }
  int v = 0;
  auto r = std::from_chars(g.data(), g.data() + g.size(), v);
  if (g.empty() || r.ec != std::errc{} || r.ptr != g.data() + g.size()) {
    return Error(Errc::kInvalid, "strconv.Atoi: parsing \"" + g + "\": invalid syntax");
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// RotateLogger

Result<std::unique_ptr<RotateLogger>> RotateLogger::New(std::string dir, std::string prefix,
                                                        std::string suffix, int64_t size_mb,
                                                        int level) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::unique_ptr<RotateLogger> r(new RotateLogger());
  r->dir_ = dir;
  r->prefix_ = prefix;
  r->suffix_ = suffix;
  r->size_ = size_mb * 1048576;
  r->level_ = level;

  // Continue the newest of today's files.
  std::string today = LogFileName(dir, prefix, "", 0, std::time(nullptr));
  today.pop_back();  // drop the index digit: dir/prefixYYYYMMDD
  std::string base = today.substr(dir.size() + 1);
  std::string best;
  struct timespec best_mtime {};
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, base.size(), base) != 0) continue;
      std::string path = dir + "/" + n;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      bool ok = ::fstat(fd, &st) == 0;
      ::close(fd);
      if (!ok) continue;
      const auto& m = st.st_mtim;
      bool newer = best.empty() || m.tv_sec > best_mtime.tv_sec ||
                   (m.tv_sec == best_mtime.tv_sec && m.tv_nsec > best_mtime.tv_nsec) ||
                   (m.tv_sec == best_mtime.tv_sec && m.tv_nsec == best_mtime.tv_nsec && path > best);
      if (newer) {
        best = path;
        best_mtime = m;
      }
    }
    ::closedir(d);
  }
  if (!best.empty()) {
    auto idx = ParseIdx(best, dir, prefix, suffix);
    int64_t v = idx ? *idx : 0;
    struct stat st;
    if (::stat(best.c_str(), &st) == 0 && st.st_size > r->size_) ++v;
    r->idx_ = v;
  }
  std::lock_guard lock(r->rot_mu_);
  if (auto s = r->OpenLogf(); !s) return s.error();
  return r;
}

RotateLogger::~RotateLogger() { Close(); }

Status RotateLogger::OpenLogf() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::string name = LogFileName(dir_, prefix_, suffix_, idx_, std::time(nullptr));
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  if (fd < 0) return Error(Errc::kIo, Sprintf("open %s: %s", name, std::strerror(errno)));
  // SetLogf: the old inner logger writes what it has queued, then closes its file.
  if (logger_) logger_->Close();
  logf_ = fd;
  logf_name_ = name;
  logger_ = Logger::Create(fd, true, "", level_.load());
  return {};
}

void RotateLogger::CheckRotate(uint64_t count) {
  if (count % 100 != 0) {
    // The name test (file removed from outside, or a new day) costs a system call; it runs at
    // most once per kNameCheckEvery so that logging stays cheap under bursts.
    auto now = std::chrono::steady_clock::now();
    if (now < next_name_check_) return;
    next_name_check_ = now + kNameCheckEvery;
    std::string name = LogFileName(dir_, prefix_, suffix_, idx_, std::time(nullptr));
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) (void)OpenLogf();
    return;
  }
  struct stat st;
  if (::fstat(logf_, &st) != 0) return;
  if (st.st_size >= size_) {
    ++idx_;
    if (!OpenLogf()) --idx_;  // a failed open leaves the current file in use
  }
}

void RotateLogger::Output(int level, std::string_view msg) {
  uint64_t c = cnt_.fetch_add(1) + 1;
  std::lock_guard lock(rot_mu_);
  if (closed_) return;
  CheckRotate(c);
  // Queued while the rotation lock is held: the line goes to the file that is current now.
  logger_->Output(level, msg);
}

void RotateLogger::Close() {
  std::lock_guard lock(rot_mu_);
  if (closed_) return;
  closed_ = true;
  if (logger_) logger_->Close();
}

bool RotateLogger::Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Logger> l;
  {
    std::lock_guard lock(rot_mu_);
    l = logger_;
  }
  return l ? l->Flush(timeout) : true;
}

void RotateLogger::SetOutputLevel(int level) {
  std::lock_guard lock(rot_mu_);
  level_ = level;
  if (logger_) logger_->SetOutputLevel(level);
}

std::string RotateLogger::CurrentFile() const {
  std::lock_guard lock(rot_mu_);
  return logf_name_;
}

// ---------------------------------------------------------------------------------------------
// The agent log

namespace {

// The agent log is replaced by InitLogger while other threads may be inside a call on the old
// instance. Every call on the agent log counts itself, for its duration, in the counter of the
// epoch it started in. A replacement installs the new instance, closes the old one, moves the
// epoch on and waits until the previous epoch's counter drains: every call that can still hold
// the old instance started before the switch and is counted there, while calls that start later
// go to the other counter and cannot hold up the wait (a call re-checks the epoch after counting
// itself, so a call counted in an epoch cannot start after that epoch was left). The old instance is then freed. A call
// that stays longer than kRetireWait (a hung disk) leaves the replaced instances in g_retired,
// reachable, for good: once one wait has failed, nothing retired is freed any more.
std::mutex g_init_mu;
std::atomic<RotateLogger*> g_logger{nullptr};
std::atomic<int> g_epoch{0};
std::atomic<int64_t> g_users[2];
std::vector<std::unique_ptr<RotateLogger>> g_retired;  // guarded by g_init_mu
bool g_retire_stuck = false;                           // guarded by g_init_mu
constexpr auto kRetireWait = std::chrono::seconds(2);

// Marks a call on the agent log in flight (seq_cst throughout: see Retire).
class LoggerUse {
 public:
  // Counted in an epoch that was still current after the count was taken, so the switch away
  // from it (and the wait that follows) comes after this call has counted itself.
  LoggerUse() {
    for (;;) {
      epoch_ = g_epoch.load();
      g_users[epoch_].fetch_add(1);
      if (g_epoch.load() == epoch_) return;
      g_users[epoch_].fetch_sub(1);
    }
  }
  ~LoggerUse() { g_users[epoch_].fetch_sub(1); }
  LoggerUse(const LoggerUse&) = delete;
  LoggerUse& operator=(const LoggerUse&) = delete;

 private:
  int epoch_ = 0;
};

// Called with g_init_mu held after g_logger was replaced.
void RetireLocked(RotateLogger* old) {
  old->Close();  // its queued lines are still written to its file
  g_retired.emplace_back(old);
  int prev = g_epoch.load();
  g_epoch.store(1 - prev);
  if (g_retire_stuck) return;
  auto deadline = std::chrono::steady_clock::now() + kRetireWait;
  while (g_users[prev].load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      g_retire_stuck = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  g_retired.clear();
}

// Only inside a LoggerUse scope.
RotateLogger* AgentLogger() {
  RotateLogger* l = g_logger.load();
  if (l) return l;
  std::lock_guard lock(g_init_mu);
  l = g_logger.load();
  if (l) return l;
  auto r = RotateLogger::New("log", "vostrel_", ".log", 50, kLevelDebug);
  if (!r) {
    std::cout << "Init Logger fail: " << r.error().text << std::endl;
    std::_Exit(255);
  }
  l = r->release();
  g_logger.store(l);
  return l;
}

}  // namespace

Status TryInitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                     int64_t size_mb, const std::string& level) {
  std::lock_guard lock(g_init_mu);
  auto r = RotateLogger::New(dir.empty() ? "log" : dir, prefix.empty() ? "vostrel_" : prefix,
                             suffix.empty() ? ".log" : suffix, size_mb <= 0 ? 50 : size_mb,
                             ParseLevel(level.empty() ? "DEBUG" : level));
  if (!r) return r.error();  // the running instance stays in use
  RotateLogger* old = g_logger.exchange(r->release());
  if (old) RetireLocked(old);
  return {};
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size_mb, const std::string& level) {
  if (auto s = TryInitLogger(dir, prefix, suffix, size_mb, level); !s) {
    std::cout << "Init Logger fail: " << s.error().text << std::endl;
    std::_Exit(255);
  }
}

void SetLogLevel(const std::string& name) {
  LoggerUse use;
  AgentLogger()->SetOutputLevel(ParseLevel(name));
}

std::string LoggerPrefix() {
  LoggerUse use;
  RotateLogger* l = g_logger.load();
  return l ? l->prefix() : std::string();
}

std::string LoggerCurrentFile() {
  LoggerUse use;
  RotateLogger* l = g_logger.load();
  return l ? l->CurrentFile() : std::string();
}

void ExitAfterFlush(int status) {
  FlushLogs(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  ::_exit(status);
}

bool FlushLogs(std::chrono::milliseconds timeout) {
  bool ok = true;
  {
    LoggerUse use;
    RotateLogger* l = g_logger.load();
    if (l) ok = l->Flush(timeout);
  }
  return Std().Flush(timeout) && ok;
}

namespace {
// Set by SendAgentLogToStderr: the agent log's lines from this level up go to Std instead.
std::atomic<int> g_stderr_level{-1};
}  // namespace

void SendAgentLogToStderr(int level) { g_stderr_level.store(level); }

bool AgentLogEnabled(int level) {
  int to_std = g_stderr_level.load(std::memory_order_relaxed);
  if (to_std >= 0) return level >= to_std;
  LoggerUse use;
  return level >= AgentLogger()->level();
}

void AgentLogWrite(int level, std::string_view msg) {
  int to_std = g_stderr_level.load(std::memory_order_relaxed);
  if (to_std >= 0) {
    if (level >= to_std) Std().Output(level, msg);
    return;
  }
  LoggerUse use;
  AgentLogger()->Output(level, msg);
}

Logger& Std() {
  static std::shared_ptr<Logger> std_logger = Logger::Create(2, false, "", kLevelDebug);
  return *std_logger;
}

void StderrLog(const char* file, int line, std::string_view msg) {
  time_t now = std::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char head[64];
  size_t n = std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::string out(head, n);
  out += base;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += msg;
  if (out.back() != '\n') out.push_back('\n');
  WriteAll(2, out.data(), out.size());
}
