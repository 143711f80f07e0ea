/*
 * Prepares and runs one plugin, and keeps the latency and failure numbers the gauge exporter
 * reads. A run validates the plugin directory, then locks the paths of all named files in sorted
 * order and holds the locks until it returns. It verifies each file by MD5, replacing any that is
 * missing, unusual or different with a download that is renamed into place only after its digest
 * matches. It then starts the first file with captured output and a time limit and decodes stdout
 * according to ReportType. The decoded samples are stamped with the item's metric, the configured
 * ip and the current time, then handed to the env callbacks. Latency maps and the failure map are
 * each guarded by their own shared_mutex; readers get copies.
 */
#include "plugins/plugin_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/file/file.h"
#include "common/format.h"
#include "common/http_fetch.h"
#include "common/md5.h"
#include "common/random.h"
#include "log/log.h"
#include "plugins/cmd_run.h"
#include "plugins/plugin_output.h"

// Grows by the number of list entries in every report-type-0 output, including outputs whose
// decoding failed.
std::atomic<int64_t> PluginProcesNum{0};

namespace {

// updateLatency locks the current map before the max map; nothing else takes two of these locks at
// once.
std::shared_mutex PluginLatencyMapLocker;
std::map<std::string, int64_t> PluginLatencyMap;  // guarded by PluginLatencyMapLocker
std::shared_mutex PluginMaxLatencyLocker;
std::map<std::string, int64_t> PluginMaxLatencyMap;  // guarded by PluginMaxLatencyLocker
std::shared_mutex PluginFailedLatencyLocker;
std::map<std::string, int64_t> PluginFailedLatencyMap;  // guarded by PluginFailedLatencyLocker

// Nanoseconds since the epoch of the system clock; both latencies and sample timestamps derive
// from it.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Integer division truncates: 1999999999 ns gives 1 s.
int64_t NowSeconds() { return NowNs() / 1000000000; }

// Keeps empty fields: "a,b" gives {"a","b"}, "a," gives {"a",""}, and "" gives {""}. An empty
// ScriptName and an empty ScriptMD5 therefore have equal counts, and the empty name then fails
// ValidPluginFileName.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Produces "op path: <strerror text>", for example "open /p/x: " followed by the errno message.
std::string ErrnoText(const std::string& op, const std::string& path, int e) {
  return Sprintf("%s %s: %s", op, path, std::strerror(e));
}

// Verifies a downloaded temporary file against md5 and, when it matches, makes it 0755 and
// renames it over path. The temporary file is gone afterwards either way.
Status InstallDownloaded(const std::string& tmp, const std::string& path, const std::string& md5) {
  // The digest is read through this descriptor and the mode is set through it, so the bytes hashed
  // are the bytes made executable. O_NOFOLLOW makes a link placed at tmp fail the open.
  Fd f(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Status st;
  // Each failing step records its error and falls through to the unlink below. Only the successful
  // rename returns early, because the temporary name no longer exists after it.
  if (f.fd < 0) {
    st = Error(Errc::kIo, ErrnoText("open", tmp, errno));
  } else if (auto sum = Md5HexOfFd(f.fd); !sum) {
    st = sum.error();
  } else if (!EqualFold(*sum, md5)) {
    st = Error(Errc::kInvalid, Sprintf("md5sum of downloaded script %s is %s, not %s", path,
                                       *sum, md5));
  } else if (::fchmod(f.fd, 0755) != 0) {
    st = Error(Errc::kIo, ErrnoText("chmod", tmp, errno));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Error(Errc::kIo, ErrnoText("rename", tmp, errno));
  } else {
    return st;
  }
  ::unlink(tmp.c_str());
  return st;
}

}  // namespace

// Bytes at or above 0x80 are accepted, so UTF-8 names pass; only "/", C0 controls and DEL are
// refused.
bool ValidPluginFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Only dir's last character is examined: ("/a/", "b") and ("/a", "b") both give "/a/b". An empty
// dir gives the bare name, a relative path.
std::string PluginPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Keeps the RFC 3986 unreserved set as is. "a b+" becomes "a%20b%2B": "%%" emits a literal percent
// sign, followed by two uppercase hex digits of the byte.
std::string PercentEncode(std::string_view name) {
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned>(u));
    }
  }
  return out;
}

// An existing directory returns at once; anything else goes through the prefix loop.
Status MakePluginDir(const std::string& dir) {
  if (dir.empty()) return Error(Errc::kInvalid, "plugin dir is empty");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Each prefix ending before a "/" and the whole path, created in turn.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // EEXIST is accepted even when the existing entry is not a directory. A later mkdir then fails
    // with ENOTDIR, or the final checks below refuse the whole path.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error(Errc::kIo, ErrnoText("mkdir", part, errno));
    }
  }
  if (::stat(dir.c_str(), &st) != 0) return Error(Errc::kIo, ErrnoText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error(Errc::kIo, Sprintf("mkdir %s: not a directory", dir));
  return {};
}

// Called at every run and every sync pass, so a change to the configured directory or its mode
// takes effect at the next use.
Result<std::string> UsablePluginDir(const std::string& configured) {
  if (configured.empty()) return Error(Errc::kInvalid, "plugin dir is empty");
  std::string dir = CanonicalPath(configured);
  if (dir == "/") {
    return Error(Errc::kInvalid, Sprintf("plugin dir %q is the root directory", configured));
  }
  if (auto s = MakePluginDir(dir); !s) return s.error();
  struct stat st;
  // lstat reports a link as a link, which fails S_ISDIR, so dir itself must be a real directory.
  if (::lstat(dir.c_str(), &st) != 0) return Error(Errc::kIo, ErrnoText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error(Errc::kInvalid, Sprintf("%s is not a directory", dir));
  if (st.st_uid != ::geteuid()) {
    return Error(Errc::kInvalid, Sprintf("plugin dir %s belongs to uid %d, not to the agent's user %d",
                                         dir, static_cast<int>(st.st_uid),
                                         static_cast<int>(::geteuid())));
  }
  // 022 are the group-write and other-write bits; for example mode 0775 is refused and 0755
  // passes.
  if ((st.st_mode & 022) != 0) {
    return Error(Errc::kInvalid, Sprintf("plugin dir %s is writable by group or others (mode %04o)",
                                         dir, static_cast<unsigned>(st.st_mode & 07777)));
  }
  return dir;
}

namespace {

// Created on the first call and guards the per-path map in PluginFileMutex.
std::mutex& PluginFileLockMapMu() {
  static std::mutex mu;
  return mu;
}

// One mutex per path ever locked (a plugin directory holds a bounded set of names).
std::mutex& PluginFileMutex(const std::string& path) {
  // Entries are never erased and the mutexes live behind unique_ptr, so a returned reference stays
  // valid after the map mutex is released.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by the map mutex
  std::lock_guard guard(PluginFileLockMapMu());
  // The first request for a path inserts an empty pointer, which is then filled.
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// Sorting gives every holder the same lock order, so two runs sharing files cannot each wait for
// the other. Deduplicating matters because locking one std::mutex twice from the same thread is
// undefined behaviour.
PluginFileLocks::PluginFileLocks(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Each unique_lock blocks until its mutex is free.
  for (const auto& p : paths) held_.emplace_back(PluginFileMutex(p));
}

// Used by the stale-file sweep, so a path a run holds is skipped rather than waited for.
std::optional<PluginFileLocks> PluginFileLocks::TryLock(const std::string& path) {
  std::unique_lock lock(PluginFileMutex(path), std::try_to_lock);
  if (!lock) return std::nullopt;
  // The private default constructor builds an empty holder that takes the single lock.
  PluginFileLocks l;
  l.held_.push_back(std::move(lock));
  return l;
}

namespace {
constexpr std::string_view kDownloadTempInfix = ".download-";
// The infix and the six random characters form the tail that DownloadTempTarget strips.
constexpr size_t kDownloadTempRandom = 6;  // the XXXXXX of mkostemp
}  // namespace

// ".foo.download-ab12CD" has 20 characters and the tail has 16, so substr(1, 3) gives "foo". The
// six random characters themselves are not checked.
std::optional<std::string> DownloadTempTarget(std::string_view temp_name) {
  const size_t tail = kDownloadTempInfix.size() + kDownloadTempRandom;
  // Requires at least the leading dot plus a one-character name in front of the tail.
  if (temp_name.size() < 2 + tail || temp_name[0] != '.') return std::nullopt;
  if (temp_name.substr(temp_name.size() - tail, kDownloadTempInfix.size()) != kDownloadTempInfix) {
    return std::nullopt;
  }
  return std::string(temp_name.substr(1, temp_name.size() - 1 - tail));
}

Result<std::string> downloadScript(const std::string& domain, const std::string& dir,
                                   const std::string& name, const std::string& ca_file) {
  INFOF("[plugins][downloadScript] download script %s from %s", name, domain);
  std::string url = domain + PercentEncode(name);
  std::string tmp = PluginPath(dir, "." + name + std::string(kDownloadTempInfix) + "XXXXXX");
  // mkostemp rewrites the XXXXXX inside tmp's buffer, so tmp names the created file afterwards.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL: never an existing file or link
  if (fd < 0) {
    Error e(Errc::kIo, ErrnoText("create", tmp, errno));
    WARNF("[plugins][downloadScript] create script %s failed:%s", name, e.text);
    return e;
  }
  ::close(fd);
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.max_redirects = 10;
  opts.max_bytes = kPluginMaxFileBytes;
  opts.out_path = tmp;
  opts.ca_file = ca_file;
  auto r = HttpFetch(url, opts);
  if (!r) {
    ::unlink(tmp.c_str());
    WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url, r.error().text);
    return r.error();
  }
  if (r->status != 200) {
    ::unlink(tmp.c_str());
    WARNF("[plugins][downloadScript] download script %s from %s failed", name, url);
    return Error(Errc::kUnavailable, Sprintf("download script failed, StatusCode:%v", r->status));
  }
  // The returned file has status 200 but is not yet verified; InstallDownloaded checks its digest.
  return tmp;
}

Status checkScript(const std::string& domain, const std::string& dir, const std::string& name,
                   const std::string& md5, const std::string& ca_file) {
  // Checked before the path is joined, so a name such as "../x" never reaches open.
  if (!ValidPluginFileName(name)) {
    return Error(Errc::kInvalid, Sprintf("invalid script name %q", name));
  }
  std::string path = PluginPath(dir, name);
  // Never through a link, never blocking on a FIFO; what is not a regular file of the agent's
  // user, writable by it alone, is replaced by a download like a file with the wrong digest.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW fails with ELOOP on a link; the later rename replaces the link itself, not its
  // target.
  if (fd < 0 && errno == ELOOP) {
    INFOF("[plugins][checkScript] script %s is a symbolic link, download it, downloadDomainName: %s",
          path, domain);
    auto tmp = downloadScript(domain, dir, name, ca_file);
    if (!tmp) return tmp.error();
    return InstallDownloaded(*tmp, path, md5);
  }
  if (fd < 0) {
    int e = errno;
    // Errors other than a missing file, for example EACCES, fail the check without a download.
    if (e != ENOENT) {
      Error err(Errc::kIo, ErrnoText("open", path, e));
      WARN("[plugins][checkScript] open script", name, "failed:", err.text);
      return err;
    }
    INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s", path,
          domain);
    auto tmp = downloadScript(domain, dir, name, ca_file);
    if (!tmp) {
      WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path,
            tmp.error().text);
      return tmp.error();
    }
    INFOF("[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
          path, domain);
    return InstallDownloaded(*tmp, path, md5);
  }
  // fstat inspects the object actually opened, so a swap after open cannot pass these checks.
  // O_NONBLOCK kept the open from waiting on a FIFO, which then fails S_ISREG.
  if (struct stat st; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                      (st.st_mode & 022) != 0) {
    ::close(fd);
    INFOF("[plugins][checkScript] script %s is not a regular file of the agent's user writable by "
          "it alone, download it, downloadDomainName: %s", path, domain);
    auto tmp = downloadScript(domain, dir, name, ca_file);
    if (!tmp) {
      WARN("[plugins][checkScript] download script", name, "failed:", tmp.error().text);
      return tmp.error();
    }
    return InstallDownloaded(*tmp, path, md5);
  }
  Fd f(fd);
  auto sum = Md5HexOfFd(f.fd);
  if (!sum) {
    WARN("[plugins][checkScript] open script", name, "failed:", sum.error().text);
    return sum.error();
  }
  INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name, *sum, md5);
  // On a match the mode is reset to 0755 and the fchmod result is ignored.
  if (EqualFold(*sum, md5)) {
    (void)::fchmod(f.fd, 0755);
    return {};
  }
  ::close(f.fd);
  f.fd = -1;
  INFOF("[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
        path, md5, domain);
  auto tmp = downloadScript(domain, dir, name, ca_file);
  if (!tmp) {
    WARN("[plugins][checkScript] download script", name, "failed:", tmp.error().text);
    return tmp.error();
  }
  INFOF("[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
        path, domain);
  return InstallDownloaded(*tmp, path, md5);
}

// Value 0 is sent when a run times out; value 1 is appended to each successfully decoded
// report-type-0 batch.
MetricValue generatePluginTimeoutPoint(const MonitorItem& item, int64_t timestamp, double value,
                                       const std::string& ip) {
  MetricValue m;
  m.Metric = "sys.host.plugin.timeout";
  m.Endpoint = ip;
  m.Tags = Sprintf("plugin=%s", item.MetricName);
  m.Value = value;
  m.Timestamp = timestamp;
  m.Frequency = item.Frequency;
  return m;
}

void sendTimeoutPoint(const MonitorItem& item, const PluginEnv& env) {
  // Sent on its own with the current time; update's outcome is not checked.
  std::vector<MetricValue> batch{generatePluginTimeoutPoint(item, NowSeconds(), 0, env.ip())};
  env.update(batch);
}

// Milliseconds elapsed since start_ns, truncated: 1500000000 ns gives 1500. The largest value seen
// per ScriptName is also kept.
void updateLatency(int64_t start_ns, const MonitorItem& item) {
  int64_t latency = (NowNs() - start_ns) / 1000000;
  {
    std::unique_lock cur(PluginLatencyMapLocker);
    std::unique_lock max(PluginMaxLatencyLocker);
    PluginLatencyMap[item.ScriptName] = latency;
    auto it = PluginMaxLatencyMap.find(item.ScriptName);
    if (it == PluginMaxLatencyMap.end() || it->second < latency) {
      PluginMaxLatencyMap[item.ScriptName] = latency;
    }
  }
  INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", item.ScriptName, latency);
}

// operator[] starts a new key at 0. The key is the whole ScriptName, so "a,b" is counted as one
// entry.
void updateFailedNum(const MonitorItem& item) {
  std::unique_lock lock(PluginFailedLatencyLocker);
  ++PluginFailedLatencyMap[item.ScriptName];
}

// Returns a copy under a shared lock, so the exporter's iteration never races a run's update.
std::map<std::string, int64_t> GetCurrentLatencyMap() {
  std::shared_lock lock(PluginLatencyMapLocker);
  return PluginLatencyMap;
}

std::map<std::string, int64_t> GetMaxLantencyMap() {
  std::shared_lock lock(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}

std::map<std::string, int64_t> GetFailedNumMap() {
  std::shared_lock lock(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

namespace {

// The body of a run; the caller records the latency on every way out.
void RunOnce(const MonitorItem& item, const PluginEnv& env) {
  // Identifies the run in logs and is passed to CmdRunWithTimeout.
  int64_t jobid = RandomBelow(1000);
  int64_t timeout = PluginTimeLimitSeconds(item);
  auto names = SplitComma(item.ScriptName);
  auto sums = SplitComma(item.ScriptMD5);
  if (names.size() != sums.size()) {
    WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    updateFailedNum(item);
    return;
  }
  // Re-read at every run, so a directory that became unusable fails the run before any file
  // access.
  auto usable = UsablePluginDir(env.dir());
  if (!usable) {
    ERROR("[plugins][PluginRun] check or create plugin dir failed:", usable.error().text);
    updateFailedNum(item);
    return;
  }
  const std::string& dir = *usable;
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(PluginPath(dir, n));
  // Locked before the checks and released when RunOnce returns, so the executed bytes are those
  // whose digest was verified.
  PluginFileLocks locks(paths);  // until the child has ended
  const std::string ca_file = env.ca_file ? env.ca_file() : std::string();
  // The first file that fails its check ends the run; later files are not checked.
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto s = checkScript(item.DownloadDomainName, dir, names[i], sums[i], ca_file); !s) {
      WARN("[plugins][PluginRun] check script", names[i], "failed:", s.error().text);
      updateFailedNum(item);
      return;
    }
  }

  // Only the first name is executed, with no arguments; the other names are checked and locked but
  // not run.
  std::string cmd = PluginPath(dir, names[0]);
  ChildOptions opts;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.max_stdout = kPluginMaxStdout;
  opts.max_stderr = kPluginMaxStderr;
  INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", cmd, jobid, timeout);
  auto child = ChildProcess::Start({cmd}, opts);
  if (!child) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", cmd,
           child.error().text, jobid);
    updateFailedNum(item);
    return;
  }
  auto outcome = CmdRunWithTimeout(*child, std::chrono::seconds(timeout), static_cast<int>(jobid));
  // A failure of the wait itself is counted as failed, with no timeout sample sent.
  if (!outcome.error.ok()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", cmd,
           outcome.error.error().text, jobid);
    updateFailedNum(item);
    return;
  }
  if (outcome.timed_out) {
    ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", cmd, jobid);
    updateFailedNum(item);
    sendTimeoutPoint(item, env);
    return;
  }
  // stderr output is logged but does not fail the run.
  std::string err = (*child)->Stderr();
  if (!err.empty()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", cmd,
           QuoteForLog(err), jobid);
  }
  // 2 ignores stdout, 1 decodes string samples, 0 decodes numeric samples; any other value only
  // warns.
  switch (item.ReportType) {
    case 2:
      INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", cmd, jobid);
      return;
    case 1: {
      std::string out = (*child)->Stdout();
      auto records = DecodeStringOutput(out);
      // A decoding failure here is logged only; the failed count is left unchanged.
      if (!records) {
        ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s", cmd,
               records.error().text, QuoteForLog(out));
        return;
      }
      std::string ip = env.ip();
      int64_t now = NowSeconds();
      for (auto& r : *records) {
        // Metric, Endpoint and Timestamp from the plugin are replaced; Frequency is not set on
        // string samples.
        r.Metric = item.MetricName;
        r.Endpoint = ip;
        r.Timestamp = now;
      }
      env.string_update(*records);
      return;
    }
    case 0: {
      std::string out = (*child)->Stdout();
      auto decoded = DecodeNumericOutput(out);
      // Added before the status check, so entries of a list that failed to decode still count.
      PluginProcesNum.fetch_add(static_cast<int64_t>(decoded.count));
      if (!decoded.status.ok()) {
        ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s", cmd,
               decoded.status.error().text, QuoteForLog(out));
        updateFailedNum(item);
        return;
      }
      std::string ip = env.ip();
      int64_t now = NowSeconds();
      auto& batch = decoded.records;
      for (auto& r : batch) {
        r.Metric = item.MetricName;
        r.Endpoint = ip;
        r.Timestamp = now;
        r.Frequency = item.Frequency;
      }
      // The marker sample with value 1 travels in the same batch, including to the gray transfer.
      batch.push_back(generatePluginTimeoutPoint(item, now, 1, ip));
      env.update(batch);
      if (env.gray()) env.update_gray(batch);
      return;
    }
    default:
      WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace

// ScriptTimeout 0 or -5 gives 30; 12 gives 12.
int64_t PluginTimeLimitSeconds(const MonitorItem& item) {
  return item.ScriptTimeout > 0 ? item.ScriptTimeout : 30;
}

// Latency is recorded after every return from RunOnce, including failed and timed-out runs.
void PluginRun(const MonitorItem& item, const PluginEnv& env) {
  int64_t start = NowNs();
  RunOnce(item, env);
  updateLatency(start, item);
}
