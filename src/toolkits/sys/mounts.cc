#include "toolkits/sys/mounts.h"

#include <re2/re2.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/file/file.h"
#include "common/format.h"
#include "toolkits/sys/fields.h"

std::shared_ptr<const RE2> RegexpCache::Get(const std::string& pattern) {
  {
    std::shared_lock l(mu_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  auto it = cache_.find(pattern);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= capacity_) cache_.clear();  // holders keep theirs alive
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  return cache_.emplace(pattern, std::move(re)).first->second;
}

size_t RegexpCache::size() const {
  std::shared_lock l(mu_);
  return cache_.size();
}

namespace {

RegexpCache& Patterns() {
  static RegexpCache* c = new RegexpCache();
  return *c;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist) {
  for (const auto& p : patterns) {
    std::shared_ptr<const RE2> re = Patterns().Get(p);
    if (re->ok() && RE2::PartialMatch(text, *re)) return whitelist;
  }
  return !whitelist;
}

std::string UnescapeMountField(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) &&
        octal(f[i + 2]) && octal(f[i + 3])) {
      int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
      if (v <= 0xff) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilters& flt) {
  std::vector<MountEntry> out;
  std::string_view f[4];
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (SplitFieldsInto(line, f, 4) < 4) continue;
    const std::string device = UnescapeMountField(f[0]);
    const std::string point = UnescapeMountField(f[1]);
    std::string_view type = f[2], options = f[3];
    if (!CheckRegexpList(device, flt.device_white, true) &&
        !CheckRegexpList(point, flt.point_white, true) &&
        !CheckRegexpList(type, flt.fs_white, true)) {
      continue;
    }
    if (!CheckRegexpList(device, flt.device_black, false) ||
        !CheckRegexpList(point, flt.point_black, false) ||
        !CheckRegexpList(type, flt.fs_black, false)) {
      continue;
    }
    const char* ro = options.substr(0, 3) == "ro," ? "1" : "0";
    if (device.substr(0, 4) == "/dev") {
      bool seen = false;
      for (auto& e : out) {
        if (e.Device == device) {
          if (point.size() < e.MountPoint.size()) e.MountPoint = point;
          seen = true;
          break;
        }
      }
      if (seen) continue;
    }
    out.push_back(MountEntry{device, point, ro});
  }
  return out;
}

Result<std::vector<MountEntry>> ListMountPoint(const HostPaths& host, const MountFilters& filters) {
  auto text = ToString(host.proc + "/mounts");
  if (!text) return text.error();
  return ParseMounts(*text, filters);
}

Result<std::vector<MountEntry>> MountList::List(const HostPaths& host, const MountFilters& filters) {
  auto text = ToString(host.proc + "/mounts");
  if (!text) return text.error();
  if (!parsed_ || *text != text_ || filters != filters_) {
    mounts_ = ParseMounts(*text, filters);
    text_ = std::move(*text);
    filters_ = filters;
    parsed_ = true;
  }
  return mounts_;
}

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, uint64_t b, uint64_t f, uint64_t a,
                               uint64_t s, uint64_t i, uint64_t fi) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mount_point;
  u.BlocksAll = b * s;
  u.BlocksUsed = (b - f) * s;
  u.BlocksFree = a * s;
  if (b == 0) {
    u.BlocksUsedPercent = 100;
  } else if (b - f + a == 0) {
    u.BlocksUsedPercent = 0;  // nothing used and nothing available: 0/0
  } else {
    u.BlocksUsedPercent = 100 * static_cast<double>(b - f) / static_cast<double>(b - f + a);
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = i;
  u.InodesFree = fi;
  u.InodesUsed = i - fi;
  if (i == 0) {
    u.InodesUsedPercent = 100;
  } else {
    u.InodesUsedPercent = 100 * static_cast<double>(i - fi) / static_cast<double>(i);
  }
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = read_only == "1" ? 1 : 0;
  return u;
}

DeviceUsage DeviceUsageFromStatfs(const std::string& device, const std::string& mount_point,
                                  const std::string& read_only, const struct statfs& st) {
  return ComputeDeviceUsage(device, mount_point, read_only, st.f_blocks, st.f_bfree, st.f_bavail,
                            static_cast<uint64_t>(st.f_frsize), st.f_files, st.f_ffree);
}

Result<DeviceUsage> BuildDeviceUsage(const HostPaths& host, const std::string& device,
                                     const std::string& mount_point,
                                     const std::string& read_only) {
  struct statfs st;
  const std::string path = host.root + (mount_point.empty() ? std::string("/") : mount_point);
  if (::statfs(path.c_str(), &st) != 0) {
    return Error(Errc::kIo, Sprintf("statfs %s: %s", path, std::strerror(errno)));
  }
  return DeviceUsageFromStatfs(device, mount_point, read_only, st);
}

// One statfs call, shared by its caller and the worker that runs it.
struct StatfsCall {
  TimedStatfs::StatFn fn;
  std::string path;
  std::shared_ptr<TimedStatfs::Shared> owner;  // its path is pending there until the call returns
  std::chrono::milliseconds limit{0};
  bool last = false;  // the last call of its caller's list: its answer wakes the caller
  // Guarded by the service's mutex.
  bool started = false;
  bool done = false;
  bool abandoned = false;  // overran its limit; its worker was left to it
  std::chrono::steady_clock::time_point started_at;
  int rc = 0, err = 0;
  struct statfs st {};
};

namespace {

// The process's statfs worker. The current worker takes calls from the queue one at a time, in
// order; a worker whose call overran its limit is given up (it ends when the kernel lets its
// call return) and a new one takes the rest of the queue.
class StatfsService {
 public:
  static StatfsService& Get() {
    static auto* service = new StatfsService;  // never destroyed: abandoned workers may outlive main
    return *service;
  }

  // Queues the calls, in order, and returns at once.
  Status Start(const std::vector<std::shared_ptr<StatfsCall>>& calls) {
    if (calls.empty()) return OkStatus();
    std::unique_lock l(mu_);
    if (!worker_running_ && !StartWorkerLocked()) return Error(Errc::kIo, "statfs: no worker thread");
    calls.back()->last = true;
    for (const auto& c : calls) queue_.push_back(c);
    // Woken after the unlock, so that the worker does not wake only to wait for the mutex.
    l.unlock();
    work_cv_.notify_one();
    return OkStatus();
  }

  // Returns when each of the calls has answered or overran its limit (counted from the moment
  // it started). Every call waits at most for the calls queued before it, each of which is
  // given up at its own limit.
  void Wait(const std::vector<std::shared_ptr<StatfsCall>>& calls) {
    std::unique_lock l(mu_);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (current_ && now - current_->started_at >= current_->limit) AbandonWorkerLocked();
      const StatfsCall* waiting = nullptr;
      for (const auto& c : calls) {
        if (!c->done && !c->abandoned) {
          waiting = c.get();
          break;
        }
      }
      if (!waiting) return;
      // Wake at the running call's limit; the last answer wakes us sooner.
      const auto deadline = current_ ? current_->started_at + current_->limit : now + waiting->limit;
      done_cv_.wait_until(l, deadline);
    }
  }

 private:
  bool StartWorkerLocked() {
    try {
      std::thread([this, g = generation_] { Work(g); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    worker_running_ = true;
    return true;
  }

  // The current worker is left to its call; a new one serves the queue.
  void AbandonWorkerLocked() {
    current_->abandoned = true;
    ++generation_;
    current_.reset();
    worker_running_ = false;
    StartWorkerLocked();  // on failure the next Run tries again
    done_cv_.notify_all();
  }

  void Work(uint64_t generation) {
    std::unique_lock l(mu_);
    while (true) {
      work_cv_.wait(l, [&] { return !queue_.empty() || generation_ != generation; });
      if (generation_ != generation) return;
      std::shared_ptr<StatfsCall> call = queue_.front();
      queue_.pop_front();
      call->started = true;
      call->started_at = std::chrono::steady_clock::now();
      current_ = call;
      l.unlock();
      struct statfs st {};
      const int rc = call->fn(call->path.c_str(), &st);
      const int err = rc != 0 ? errno : 0;
      {
        std::lock_guard pl(call->owner->mu);
        call->owner->pending.erase(call->path);
      }
      l.lock();
      call->rc = rc;
      call->err = err;
      call->st = st;
      call->done = true;
      const bool given_up = generation_ != generation;  // a new worker took over meanwhile
      if (!given_up) current_.reset();
      if (call->last) {
        l.unlock();  // the caller wakes to a free mutex
        done_cv_.notify_all();
        l.lock();
      }
      if (given_up) return;
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<StatfsCall>> queue_;  // guarded by mu_
  std::shared_ptr<StatfsCall> current_;            // guarded by mu_: the current worker's call
  uint64_t generation_ = 0;                        // guarded by mu_: the current worker's number
  bool worker_running_ = false;                    // guarded by mu_
};

}  // namespace

TimedStatfs::TimedStatfs(StatFn fn) : fn_(std::move(fn)), shared_(std::make_shared<Shared>()) {
  if (!fn_) fn_ = [](const char* p, struct statfs* out) { return ::statfs(p, out); };
}

size_t TimedStatfs::Pending() const {
  std::lock_guard l(shared_->mu);
  return shared_->pending.size();
}

// Calls handed to the worker and not yet collected.
struct StatfsBatch {
  std::vector<Result<struct statfs>> out;  // answers known at once (a path still pending)
  std::vector<std::shared_ptr<StatfsCall>> calls;
  std::vector<size_t> slot;  // call of each path, or kNoCall
  Status started;
  std::chrono::milliseconds limit{0};
  static constexpr size_t kNoCall = static_cast<size_t>(-1);
};

Result<struct statfs> TimedStatfs::Stat(const std::string& path, std::chrono::milliseconds limit) {
  return std::move(StatEach({path}, limit).front());
}

std::vector<Result<struct statfs>> TimedStatfs::StatEach(const std::vector<std::string>& paths,
                                                         std::chrono::milliseconds limit) {
  return Finish(Begin(paths, limit));
}

std::shared_ptr<StatfsBatch> TimedStatfs::Begin(const std::vector<std::string>& paths,
                                                std::chrono::milliseconds limit) {
  auto b = std::make_shared<StatfsBatch>();
  b->out.assign(paths.size(), Error(Errc::kIo, ""));
  b->slot.assign(paths.size(), StatfsBatch::kNoCall);
  b->limit = limit;
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path named twice (two mounts on one point) is asked once. Batches are a host's listed
    // mounts: a scan of the calls so far costs less than a look-up structure would.
    for (size_t k = 0; k < b->calls.size() && b->slot[i] == StatfsBatch::kNoCall; ++k) {
      if (b->calls[k]->path == paths[i]) b->slot[i] = k;
    }
    if (b->slot[i] != StatfsBatch::kNoCall) continue;
    {
      std::lock_guard l(shared_->mu);
      if (!shared_->pending.insert(paths[i]).second) {
        b->out[i] = Error(Errc::kUnavailable, Sprintf("statfs %s: still pending", paths[i]));
        continue;
      }
    }
    auto call = std::make_shared<StatfsCall>();
    call->fn = fn_;
    call->path = paths[i];
    call->owner = shared_;
    call->limit = limit;
    b->slot[i] = b->calls.size();
    b->calls.push_back(std::move(call));
  }
  b->started = StatfsService::Get().Start(b->calls);
  if (!b->started.ok()) {
    std::lock_guard l(shared_->mu);
    for (const auto& c : b->calls) shared_->pending.erase(c->path);
  }
  return b;
}

std::vector<Result<struct statfs>> TimedStatfs::Finish(const std::shared_ptr<StatfsBatch>& b) {
  std::vector<Result<struct statfs>> out = std::move(b->out);
  if (b->started.ok()) StatfsService::Get().Wait(b->calls);
  // Every call is now done or abandoned, and an abandoned one is never read.
  for (size_t i = 0; i < out.size(); ++i) {
    if (b->slot[i] == StatfsBatch::kNoCall) continue;
    const StatfsCall& c = *b->calls[b->slot[i]];
    if (!b->started.ok()) {
      out[i] = Error(b->started.error().code, Sprintf("%s (%s)", b->started.error().text, c.path));
    } else if (c.abandoned) {
      out[i] = Error(Errc::kTimeout, Sprintf("statfs %s: no answer within %v", c.path,
                                             Sprintf("%dms", b->limit.count())));
    } else if (c.rc != 0) {
      out[i] = Error(Errc::kIo, Sprintf("statfs %s: %s", c.path, std::strerror(c.err)));
    } else {
      out[i] = c.st;
    }
  }
  return out;
}
