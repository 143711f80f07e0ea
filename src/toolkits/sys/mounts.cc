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

namespace {

// One statfs call, shared by its caller and the worker that runs it.
struct StatfsCall {
  TimedStatfs::StatFn fn;
  std::string path;
  std::shared_ptr<TimedStatfs::Shared> owner;  // its path is pending there until the call returns
  std::chrono::milliseconds limit{0};
  // Guarded by the service's mutex.
  bool started = false;
  bool done = false;
  std::chrono::steady_clock::time_point started_at;
  int rc = 0, err = 0;
  struct statfs st {};
};

// The process's statfs worker. The current worker takes calls from the queue one at a time; a
// worker whose call overran its limit is given up (it ends when the kernel lets its call
// return) and a new one takes the queue.
class StatfsService {
 public:
  static StatfsService& Get() {
    static auto* service = new StatfsService;  // never destroyed: abandoned workers may outlive main
    return *service;
  }

  // Runs call on the worker; false when it did not answer within its limit.
  Result<bool> Run(const std::shared_ptr<StatfsCall>& call) {
    const auto deadline = std::chrono::steady_clock::now() + call->limit;
    std::unique_lock l(mu_);
    // A worker still inside a call its caller gave up on serves nobody else.
    if (current_ && std::chrono::steady_clock::now() - current_->started_at > current_->limit) {
      AbandonWorkerLocked();
    }
    if (!worker_running_ && !StartWorkerLocked()) {
      return Error(Errc::kIo, Sprintf("statfs %s: no worker thread", call->path));
    }
    queue_.push_back(call);
    work_cv_.notify_one();
    if (done_cv_.wait_until(l, deadline, [&] { return call->done; })) return true;
    if (!call->started) {
      // Queued behind a slow call: never ran, so its path is free again.
      queue_.erase(std::find(queue_.begin(), queue_.end(), call));
      std::lock_guard pl(call->owner->mu);
      call->owner->pending.erase(call->path);
    } else if (current_ == call) {
      AbandonWorkerLocked();
    }
    return false;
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
    ++generation_;
    current_.reset();
    worker_running_ = false;
    StartWorkerLocked();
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
      done_cv_.notify_all();
      if (generation_ != generation) return;  // given up while in the call: a new worker took over
      current_.reset();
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

Result<struct statfs> TimedStatfs::Stat(const std::string& path, std::chrono::milliseconds limit) {
  {
    std::lock_guard l(shared_->mu);
    if (shared_->pending.count(path)) {
      return Error(Errc::kUnavailable, Sprintf("statfs %s: still pending", path));
    }
    shared_->pending.insert(path);
  }
  auto call = std::make_shared<StatfsCall>();
  call->fn = fn_;
  call->path = path;
  call->owner = shared_;
  call->limit = limit;
  auto answered = StatfsService::Get().Run(call);
  if (!answered) {
    std::lock_guard l(shared_->mu);
    shared_->pending.erase(path);
    return answered.error();
  }
  if (!*answered) {
    return Error(Errc::kTimeout, Sprintf("statfs %s: no answer within %v", path,
                                         Sprintf("%dms", limit.count())));
  }
  // done is set under the service's mutex before Run returns true; nothing writes it after.
  if (call->rc != 0) {
    return Error(Errc::kIo, Sprintf("statfs %s: %s", path, std::strerror(call->err)));
  }
  return call->st;
}
