/*
 * Keeps a table from short service names to instance endpoints read from ZooKeeper children, and
 * keeps it current through watches. FetchZkName lists the children of a full node with a watch,
 * parses each child's data, and replaces the short name's entries through SetNameBatch.
 * SetNameBatch notifies listeners only when the set of addresses changed. Each watch waits on its
 * own NameWatchTasks task; when it fires, the list is read again, and a failed read is retried
 * with growing pauses until one succeeds and arms the next watch. Readers take a shared lock and
 * pick an endpoint at random.
 */
#include "utils/nameservice/name_container.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/random.h"
#include "common/task.h"
#include "log/log.h"
#include "utils/zookeeper/zk_conn.h"

// The watch tasks of one container: one short-lived thread per pending child watch. A task that
// renews its watch starts its successor and ends; finished tasks are joined on the next start.
class NameWatchTasks {
 public:
  // Destruction stops and joins every task, so no body outlives the object.
  ~NameWatchTasks() { StopAll(); }

  void Start(std::function<void(std::stop_token)> body) {
    // Declared before the lock, so it is destroyed after the lock: the finished threads are joined
    // with mu_ released.
    std::list<Task> finished;
    std::lock_guard lk(mu_);
    // While StopAll runs, no task starts, so a body that renews its watch during a stop cannot
    // slip into the emptied list.
    if (stopping_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // A task calling Start from its own body is not yet done, so it is never moved here and
      // never joins itself.
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is set only after body returns, so a task seen as done is joined without waiting on its
    // work.
    tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token st) {
                            body(st);
                            done->store(true);
                          }),
                          done});
    // finished tasks are joined here, after their bodies returned
  }

  void StopAll() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      // Tasks are taken out under the lock but stopped and joined outside it, since their bodies
      // may call Start, which takes mu_.
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.request_stop();
    all.clear();  // joins
    std::lock_guard lk(mu_);
    // Cleared afterwards, so the container can start watches again after a stop.
    stopping_ = false;
  }

  size_t Active() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Counts tasks whose body has not returned. Finished tasks that stay in the list until the
    // next Start are left out.
    for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

namespace {

// The endpoint choice: uniform.
size_t RandomIndex(size_t n) { return static_cast<size_t>(RandomBelow(static_cast<int64_t>(n))); }

// "[a b c]", the way the fetch lines print a list of child names.
std::string ListText(const std::vector<std::string>& v) {
  // For {"a", "b"} this gives "[a b]"; for no names, "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

}  // namespace

Result<talvex::NameNodeContent> ParseNameNodeContent(std::string_view data) {
  talvex::NameNodeContent n;
  // The partial parse plus the check keeps the library from logging on standard error.
  if (!n.ParsePartialFromArray(data.data(), static_cast<int>(data.size())))
    return Error(Errc::kInvalid, "proto: cannot parse invalid wire-format data");
  // After the partial parse, IsInitialized reports any required field that is missing.
  if (!n.IsInitialized())
    return Error(Errc::kInvalid, "proto: required field not set: " + n.InitializationErrorString());
  // Sized for an IPv6 address, the larger of the two forms tried.
  unsigned char buf[sizeof(struct in6_addr)];
  // The address must be a literal IPv4 or IPv6 address; a host name is refused.
  if (::inet_pton(AF_INET, n.ip().c_str(), buf) != 1 &&
      ::inet_pton(AF_INET6, n.ip().c_str(), buf) != 1) {
    return Error(Errc::kInvalid, Sprintf("instance address %q is not an IP address", n.ip()));
  }
  if (n.port() < 1 || n.port() > 65535) {
    return Error(Errc::kInvalid, Sprintf("instance port %d is out of range 1-65535", n.port()));
  }
  return n;
}

std::string JoinHostPort(const std::string& ip, uint32_t port) {
  if (ip.find(':') != std::string::npos) return Sprintf("[%s]:%d", ip, port);
  return Sprintf("%s:%d", ip, port);
}

NameContainer::NameContainer() : watches_(std::make_unique<NameWatchTasks>()) {}

NameContainer::~NameContainer() { StopWatches(); }

void NameContainer::StopWatches() { watches_->StopAll(); }

size_t NameContainer::ActiveWatches() const { return watches_->Active(); }

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& paths,
                                 const std::vector<talvex::NameNodeContent>& records) {
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    // operator[] creates an empty entry for a new short name, so a name fetched with no valid
    // children is known but empty.
    auto& list = MapNameValues[short_name];
    std::vector<std::string> before;
    before.reserve(list.size());
    for (const auto& p : list) {
      // at() holds because every path put into a list also gets a record in MapNNC below.
      const auto& r = MapNNC.at(p);
      before.push_back(JoinHostPort(r.ip(), r.port()));
    }
    list.clear();
    // Paths and records pair by index; any surplus in the longer vector is dropped.
    size_t n = std::min(paths.size(), records.size());
    std::vector<std::string> after;
    after.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      MapNNC[paths[k]] = records[k];
      list.push_back(paths[k]);
      after.push_back(JoinHostPort(records[k].ip(), records[k].port()));
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Addresses are compared as sorted lists, so a reordering of the children is no change. Before
    // {b:1, a:2} and after {a:2, b:1} sort to the same list, and no listener is called.
    changed = before != after;
  }
  if (!changed) return;
  std::vector<ChangeListener> listeners;
  {
    std::lock_guard l(listeners_mu_);
    // Listeners are copied, then called with no lock held, so a listener may read the container or
    // add a listener without deadlock.
    listeners = listeners_;
  }
  for (const auto& fn : listeners) fn(short_name);
}

void NameContainer::AddChangeListener(ChangeListener fn) {
  std::lock_guard l(listeners_mu_);
  listeners_.push_back(std::move(fn));
}

void NameContainer::SetWatchBackoff(std::chrono::milliseconds initial,
                                    std::chrono::milliseconds max) {
  // Stored in atomics that each retry loop reads when it starts, so a change applies to loops
  // started later.
  backoff_initial_ms_ = initial.count();
  backoff_max_ms_ = max.count();
}

void NameContainer::SetRereadDelay(std::chrono::milliseconds bound) {
  reread_delay_ms_ = bound.count();
}

void NameContainer::RearmLoop(std::stop_token stop, const std::string& connstr,
                              const std::string& short_name, const std::string& full_name,
                              int attempt) {
  const std::chrono::milliseconds base(backoff_initial_ms_.load());
  const std::chrono::milliseconds cap(backoff_max_ms_.load());
  // A successful fetch starts the next watch task; this one then ends.
  do {
    // SleepFor returning false means a stop was requested, and the loop ends without fetching. The
    // pause depends on attempt and is bounded by cap.
    if (!SleepFor(stop, BackoffPause(base, attempt, cap))) return;
    // attempt grows by one per failed fetch and stops at 62.
    attempt = std::min(attempt + 1, 62);
  } while (!FetchZkName(connstr, short_name, full_name));
}

void NameContainer::RearmWatch(const std::string& connstr, const std::string& short_name,
                               const std::string& full_name) {
  // The task begins with a backoff pause at attempt 0 before its first fetch.
  watches_->Start([this, connstr, short_name, full_name](std::stop_token stop) {
    RearmLoop(stop, connstr, short_name, full_name, 0);
  });
}

Result<std::pair<std::string, uint32_t>> NameContainer::GetName(const std::string& short_name) {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(short_name);
  // An unknown name and a name with no endpoints are both kNotFound, with different texts.
  if (it == MapNameValues.end()) return Error(Errc::kNotFound, "shortname to zk node empty");
  if (it->second.empty()) return Error(Errc::kNotFound, "shortname length to zk node empty");
  // Uniform random choice among the name's endpoints. The shared lock lets readers run at the same
  // time while SetNameBatch waits.
  const auto& rec = MapNNC.at(it->second[RandomIndex(it->second.size())]);
  return std::make_pair(rec.ip(), rec.port());
}

Result<std::vector<talvex::NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return Error(Errc::kNotFound, "shortname to zk node empty");
  if (it->second.empty()) return Error(Errc::kNotFound, "shortname length to zk node empty");
  std::vector<talvex::NameNodeContent> out;
  out.reserve(it->second.size());
  // Records are copied out, so the result stays valid after the lock is released.
  for (const auto& path : it->second) out.push_back(MapNNC.at(path));
  return out;
}

std::string NameContainer::DebugString() const {
  std::shared_lock lk(mu_);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, paths] : MapNameValues) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i) out += ' ';
      const auto& rec = MapNNC.at(paths[i]);
      out += JoinHostPort(rec.ip(), rec.port());
    }
    out += ']';
  }
  out += '}';
  return out;
}

Status NameContainer::FetchZkName(const std::string& connstr, const std::string& short_name,
                                  const std::string& full_name) {
  INFOF("[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, "
        "connstr: %s",
        short_name, full_name, connstr);
  auto conn = GetZkInstance(connstr);
  if (!conn) {
    ERROR("get zk instance error", conn.error().text);
    return conn.error();
  }
  // ChildrenW returns the names together with a watch on the list.
  auto listed = (*conn)->ChildrenW(full_name);
  if (!listed) {
    ERRORF("get children %s instance error, err :%v", full_name, listed.error());
    return listed.error();
  }
  auto& [children, watch] = *listed;
  INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%v", full_name,
        ListText(children));

  std::vector<std::string> paths;
  std::vector<talvex::NameNodeContent> records;
  for (const auto& child : children) {
    std::string path = full_name + "/" + child;
    auto data = (*conn)->GetNode(path);
    if (!data) {
      ERROR("get child data err", data.error().text, path);
      // A child that cannot be read or parsed is logged and left out; the others are still stored.
      continue;
    }
    auto rec = ParseNameNodeContent(*data);
    if (!rec) {
      ERROR("parse name node content error", path, rec.error().text);
      continue;
    }
    paths.push_back(std::move(path));
    records.push_back(std::move(*rec));
  }
  // Stored even when empty, which makes GetName fail with kNotFound for this name.
  SetNameBatch(short_name, paths, records);

  // The task owns the watch and copies of the names, since it runs after this call returns.
  watches_->Start([this, connstr, short_name, full_name,
                   watch = std::move(watch)](std::stop_token stop) {
    auto ev = watch->Wait(stop);
    if (!ev) return;  // stopped
    INFO("cat watcher", ZkEventString(*ev));
    // Any event but kNotWatching counts as a change; kNotWatching goes straight to the retry loop
    // with backoff.
    if (ev->type != ZkEventType::kNotWatching) {
      // The list changed: read it again after a random delay, then renew the watch.
      if (!SleepFor(stop, RandomOffset(std::chrono::milliseconds(reread_delay_ms_.load())))) {
        return;
      }
      // A successful fetch has already started the next watch task, so this one ends. On failure
      // the retry loop takes over.
      if (FetchZkName(connstr, short_name, full_name)) return;
      RearmLoop(stop, connstr, short_name, full_name, 0);
      return;
    }
    RearmLoop(stop, connstr, short_name, full_name, 0);
  });
  return OkStatus();
}

// Like FetchZkName, but each ZooKeeper call is bounded by limit and no watch is set, so the list
// is read once.
Status NameContainer::FetchZkListNameWithTimeout(const std::string& connstr,
                                                 const std::string& short_name,
                                                 const std::string& full_name,
                                                 std::chrono::milliseconds limit) {
  auto conn = GetZkInstance(connstr);
  if (!conn) {
    ERROR("[name_container][FetchZkNameWithTimeout] get zk instance error, connStr=", connstr);
    return conn.error();
  }
  auto children = (*conn)->ListChildrenWithTimeout(full_name, limit);
  if (!children) {
    ERRORF("[name_container][FetchZkNameWithTimeout] get children %s instance error=%v",
           full_name, children.error());
    return children.error();
  }
  std::vector<std::string> paths;
  std::vector<talvex::NameNodeContent> records;
  for (const auto& child : *children) {
    std::string path = full_name + "/" + child;
    auto data = (*conn)->GetNodeWithTimeout(path, limit);
    if (!data) {
      ERRORF("[name_container][FetchZkNameWithTimeout] get child data error, fullNode=%s, err=%v",
             path, data.error());
      continue;
    }
    auto rec = ParseNameNodeContent(*data);
    if (!rec) {
      ERRORF("[name_container][FetchZkNameWithTimeout] parse name node content error, "
             "fullNode=%s, err=%v",
             path, rec.error());
      continue;
    }
    paths.push_back(std::move(path));
    records.push_back(std::move(*rec));
  }
  SetNameBatch(short_name, paths, records);
  return OkStatus();
}

NameContainer& nameContainer() {
  // Created on first use and never deleted.
  static auto* c = new NameContainer();  // lives for the whole process
  return *c;
}

std::optional<std::pair<std::string, uint32_t>> GetInstance(const std::string& short_name) {
  auto r = nameContainer().GetName(short_name);
  if (!r) {
    // The error is logged and turned into an empty optional.
    ERROR(r.error().text);
    return std::nullopt;
  }
  return std::move(*r);
}
