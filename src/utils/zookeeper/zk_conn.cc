#include "utils/zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/format.h"
#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_opts_mu;
ZkOptions g_opts;  // guarded by g_opts_mu

constexpr size_t kEventQueueCap = 6;
constexpr size_t kClientLogLinesPerPass = 50;
constexpr std::string_view kPassFailedLine =
    "Delaying connection after exhaustively trying all servers";

// The client's own log goes to the agent log (debug level) through a per-session callback; the
// process-wide stream it falls back to is /dev/null, so nothing reaches standard output.
void SetUpClientLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    if (FILE* devnull = std::fopen("/dev/null", "we")) zoo_set_log_stream(devnull);
  });
}

Errc ErrcOf(int rc) {
  if (rc == ZNONODE) return Errc::kNotFound;
  if (rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT || rc == ZCLOSING ||
      rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE)
    return Errc::kUnavailable;
  if (rc == ZBADARGUMENTS) return Errc::kInvalid;
  return Errc::kOther;
}

Error ClientError(int rc) { return Error(ErrcOf(rc), zerror(rc)); }

ZkEventType EventTypeOf(int type) {
  if (type == ZOO_CREATED_EVENT) return ZkEventType::kNodeCreated;
  if (type == ZOO_DELETED_EVENT) return ZkEventType::kNodeDeleted;
  if (type == ZOO_CHANGED_EVENT) return ZkEventType::kNodeDataChanged;
  if (type == ZOO_CHILD_EVENT) return ZkEventType::kNodeChildrenChanged;
  if (type == ZOO_NOTWATCHING_EVENT) return ZkEventType::kNotWatching;
  return ZkEventType::kSession;
}

std::string_view EventTypeName(ZkEventType t) {
  switch (t) {
    case ZkEventType::kSession: return "EventSession";
    case ZkEventType::kNodeCreated: return "EventNodeCreated";
    case ZkEventType::kNodeDeleted: return "EventNodeDeleted";
    case ZkEventType::kNodeDataChanged: return "EventNodeDataChanged";
    case ZkEventType::kNodeChildrenChanged: return "EventNodeChildrenChanged";
    case ZkEventType::kNotWatching: return "EventNotWatching";
  }
  return "Unknown";
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// "[a b c]": the items in configured form, as the connection messages print them.
std::string ItemList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

struct WatchState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<ZkEvent> ev;  // guarded by mu

  void Deliver(ZkEvent e) {
    {
      std::lock_guard lk(mu);
      if (ev) return;
      ev = std::move(e);
    }
    cv.notify_all();
  }
};

class ZkWatchImpl : public ZkWatch {
 public:
  explicit ZkWatchImpl(std::shared_ptr<WatchState> st) : st_(std::move(st)) {}
  std::optional<ZkEvent> Wait(std::stop_token stop) override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, stop, [&] { return st_->ev.has_value(); });
    return st_->ev;
  }

 private:
  std::shared_ptr<WatchState> st_;
};

// Context of one child watch registered with the client; owned by its session.
struct ZkWatchCtx {
  ZkSession* s;
  uint64_t id;
  std::shared_ptr<WatchState> st;
};

}  // namespace

// One session of the C client plus the bookkeeping that gives it the lifecycle of this layer:
// a monitor thread ends a session that was never established when a whole pass over its
// addresses failed; an established one lives until the ensemble expires it or it is closed.
class ZkSession {
 public:
  static Result<std::shared_ptr<ZkSession>> Open(const std::vector<std::string>& items,
                                                 const ZkOptions& opts);
  ZkSession(size_t n_addrs, ZkOptions opts) : n_addrs_(n_addrs), opts_(opts) {}
  ~ZkSession();

  ZkState State() const { return state_.load(); }
  int64_t SessionId();
  Result<std::string> Get(const std::string& path);
  Result<std::vector<std::string>> Children(const std::string& path,
                                            std::shared_ptr<ZkWatch>* watch);
  std::optional<ZkEvent> NextEvent(std::stop_token stop);
  void Close();

  // Client callbacks.
  void OnSessionEvent(int state);
  void OnWatchEvent(uint64_t id, int type, int state, const char* path);
  void OnClientLog(const char* line);

 private:
  void PushEventLocked(ZkState st);
  void StartPassLocked();
  void EndLocked(const std::string& why);
  void FailWatchesLocked(const std::string& why);
  void CloseHandle();
  void Monitor(std::stop_token stop);
  // After a lost connection: waits until the session can serve again. False when it ended.
  bool WaitUsable();

  const size_t n_addrs_;
  const ZkOptions opts_;
  std::atomic<ZkState> state_{ZkState::kConnecting};

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ZkEvent> events_;       // guarded by mu_
  bool events_closed_ = false;       // guarded by mu_
  bool ended_ = false;               // guarded by mu_
  bool established_ = false;         // guarded by mu_: a server accepted the session once
  bool pass_active_ = false;         // guarded by mu_: not connected, a pass is running
  bool pass_failed_ = false;         // guarded by mu_: the client reported the pass failed
  uint64_t pass_gen_ = 0;            // guarded by mu_
  Clock::time_point pass_started_;   // guarded by mu_
  Clock::time_point pass_failed_at_; // guarded by mu_
  size_t log_lines_ = 0;             // guarded by mu_
  std::map<uint64_t, std::unique_ptr<ZkWatchCtx>> watches_;  // guarded by mu_
  uint64_t next_watch_id_ = 1;       // guarded by mu_

  std::shared_mutex zh_mu_;  // shared while a request runs in the client, unique to close
  zhandle_t* zh_ = nullptr;  // guarded by zh_mu_
  int log_slot_ = -1;
  std::jthread monitor_;
};

namespace {

// The client's log callback carries no context, so each live session gets one of a fixed set of
// trampolines; its lines are then attributed to that session.
constexpr size_t kLogSlots = 64;
std::mutex g_slot_mu;
std::array<ZkSession*, kLogSlots> g_slots{};  // guarded by g_slot_mu

void ForwardClientLine(const char* line) {
  if (AgentLogEnabled(kLevelDebug)) DEBUGF("[zk][client] %s", line);
}

void DispatchClientLog(size_t slot, const char* line) {
  std::lock_guard lk(g_slot_mu);
  if (ZkSession* s = g_slots[slot]) {
    s->OnClientLog(line);
  } else {
    ForwardClientLine(line);
  }
}

template <size_t I>
void LogTrampoline(const char* line) {
  DispatchClientLog(I, line);
}

template <size_t... I>
constexpr std::array<log_callback_fn, sizeof...(I)> MakeTrampolines(std::index_sequence<I...>) {
  return {&LogTrampoline<I>...};
}
constexpr auto kTrampolines = MakeTrampolines(std::make_index_sequence<kLogSlots>{});

int AcquireLogSlot(ZkSession* s) {
  std::lock_guard lk(g_slot_mu);
  for (size_t i = 0; i < kLogSlots; ++i) {
    if (!g_slots[i]) {
      g_slots[i] = s;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void ReleaseLogSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard lk(g_slot_mu);
  g_slots[slot] = nullptr;
}

void SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type == ZOO_SESSION_EVENT && ctx) static_cast<ZkSession*>(ctx)->OnSessionEvent(state);
}

void ChildWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto* v = static_cast<ZkWatchCtx*>(ctx);
  v->s->OnWatchEvent(v->id, type, state, path);
}

}  // namespace

Result<std::shared_ptr<ZkSession>> ZkSession::Open(const std::vector<std::string>& items,
                                                   const ZkOptions& opts) {
  SetUpClientLogging();
  std::vector<std::string> hosts;
  for (const auto& it : items) hosts.push_back(ZkAddressWithPort(it));
  // With an even number of addresses that all refuse, the client skips every other address and
  // spins; repeating one entry keeps the count odd.
  if (hosts.size() % 2 == 0 && !hosts.empty()) hosts.push_back(hosts.front());
  std::string host_list;
  for (const auto& h : hosts) {
    if (!host_list.empty()) host_list += ',';
    host_list += h;
  }

  auto s = std::make_shared<ZkSession>(items.size(), opts);
  {
    std::lock_guard lk(s->mu_);
    s->StartPassLocked();
  }
  s->log_slot_ = AcquireLogSlot(s.get());
  log_callback_fn log_fn =
      s->log_slot_ >= 0 ? kTrampolines[s->log_slot_] : &ForwardClientLine;
  errno = 0;
  zhandle_t* zh = zookeeper_init2(host_list.c_str(), &SessionWatcher,
                                  static_cast<int>(opts.session_timeout.count()), nullptr,
                                  s.get(), 0, log_fn);
  if (!zh) {
    int err = errno;
    ReleaseLogSlot(s->log_slot_);
    s->log_slot_ = -1;
    {
      std::lock_guard lk(s->mu_);
      s->ended_ = true;
    }
    return Error(Errc::kInvalid, err ? std::strerror(err) : "zookeeper_init failed");
  }
  {
    std::unique_lock lk(s->zh_mu_);
    s->zh_ = zh;
  }
  s->monitor_ = std::jthread([p = s.get()](std::stop_token st) { p->Monitor(st); });
  return s;
}

ZkSession::~ZkSession() {
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  {
    std::lock_guard lk(mu_);
    if (!ended_) EndLocked("zk: session closed");
  }
  CloseHandle();
}

void ZkSession::PushEventLocked(ZkState st) {
  if (events_closed_ || events_.size() >= kEventQueueCap) return;  // a full queue drops it
  ZkEvent e;
  e.type = ZkEventType::kSession;
  e.state = st;
  events_.push_back(std::move(e));
}

void ZkSession::StartPassLocked() {
  pass_active_ = true;
  pass_failed_ = false;
  pass_started_ = Clock::now();
  ++pass_gen_;
  log_lines_ = 0;
  state_ = ZkState::kConnecting;
  PushEventLocked(ZkState::kConnecting);
}

void ZkSession::FailWatchesLocked(const std::string& why) {
  for (auto& [id, ctx] : watches_) {
    ZkEvent e;
    e.type = ZkEventType::kNotWatching;
    e.state = state_.load();
    e.err = why;
    ctx->st->Deliver(std::move(e));
  }
}

// The session ends for good: every request and watch fails, the event queue closes.
void ZkSession::EndLocked(const std::string& why) {
  ended_ = true;
  pass_active_ = false;
  state_ = ZkState::kDisconnected;
  PushEventLocked(ZkState::kDisconnected);
  events_closed_ = true;
  FailWatchesLocked(why);
  cv_.notify_all();
}

void ZkSession::CloseHandle() {
  zhandle_t* zh = nullptr;
  {
    std::unique_lock lk(zh_mu_);
    zh = zh_;
    zh_ = nullptr;
    if (zh) zookeeper_close(zh);  // returns promptly even while the client is retrying
  }
  if (zh) {
    ReleaseLogSlot(log_slot_);
    log_slot_ = -1;
  }
}

void ZkSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (!ended_) EndLocked("zk: session closed");
  }
  CloseHandle();
}

void ZkSession::Monitor(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested() && !ended_) {
    if (!pass_active_) {
      cv_.wait(lk, stop, [&] { return pass_active_ || ended_; });
      continue;
    }
    auto backstop = static_cast<int64_t>(n_addrs_) *
                    (opts_.session_timeout * 2 / 3 + opts_.per_address_slack);
    Clock::time_point deadline = pass_failed_ ? pass_failed_at_ + opts_.pass_pause
                                              : pass_started_ + backstop + opts_.pass_pause;
    if (Clock::now() >= deadline) {
      EndLocked("zk: could not connect to a server");
      lk.unlock();
      CloseHandle();
      return;
    }
    uint64_t gen = pass_gen_;
    cv_.wait_until(lk, stop, deadline,
                   [&] { return !pass_active_ || ended_ || pass_gen_ != gen; });
  }
}

void ZkSession::OnSessionEvent(int state) {
  std::lock_guard lk(mu_);
  if (ended_) return;
  if (state == ZOO_CONNECTED_STATE) {
    established_ = true;
    pass_active_ = false;
    ++pass_gen_;
    state_ = ZkState::kConnected;
    PushEventLocked(ZkState::kConnected);
    state_ = ZkState::kHasSession;
    PushEventLocked(ZkState::kHasSession);
  } else if (state == ZOO_READONLY_STATE) {
    pass_active_ = false;
    ++pass_gen_;
    state_ = ZkState::kConnectedReadOnly;
    PushEventLocked(ZkState::kConnectedReadOnly);
  } else if (state == ZOO_CONNECTING_STATE) {
    // An established session lost its server. The client reconnects within the session for as
    // long as it takes; the ensemble, not this layer, decides when the session is over (an
    // expiry reported on reconnection).
    if (established_) {
      log_lines_ = 0;
      state_ = ZkState::kConnecting;
      PushEventLocked(ZkState::kConnecting);
    } else if (!pass_active_) {
      StartPassLocked();
    }
  } else if (state == ZOO_EXPIRED_SESSION_STATE) {
    pass_active_ = false;
    state_ = ZkState::kExpired;
    PushEventLocked(ZkState::kExpired);
    FailWatchesLocked("zk: session has been expired by the server");
  } else if (state == ZOO_AUTH_FAILED_STATE) {
    pass_active_ = false;
    state_ = ZkState::kAuthFailed;
    PushEventLocked(ZkState::kAuthFailed);
    FailWatchesLocked("zk: client authentication failed");
  }
  cv_.notify_all();
}

void ZkSession::OnWatchEvent(uint64_t id, int type, int state, const char* path) {
  std::unique_ptr<ZkWatchCtx> done;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    if (type == ZOO_SESSION_EVENT) {
      // The client also shows session events to every watcher; only a lost session ends a
      // watch (the watcher stays registered with the client, so its context stays too).
      if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
        ZkEvent e;
        e.type = ZkEventType::kNotWatching;
        e.state = state_.load();
        e.err = zerror(state == ZOO_EXPIRED_SESSION_STATE ? ZSESSIONEXPIRED : ZAUTHFAILED);
        it->second->st->Deliver(std::move(e));
      }
      return;
    }
    ZkEvent e;
    e.type = EventTypeOf(type);
    e.state = state_.load();
    e.path = path ? path : "";
    it->second->st->Deliver(std::move(e));
    done = std::move(it->second);  // the client dropped the watcher: free its context
    watches_.erase(it);
  }
}

void ZkSession::OnClientLog(const char* line) {
  bool forward = false;
  {
    std::lock_guard lk(mu_);
    if (std::strstr(line, kPassFailedLine.data()) && pass_active_ && !pass_failed_) {
      pass_failed_ = true;
      pass_failed_at_ = Clock::now();
      ++pass_gen_;
      // One connecting event per address of the failed pass.
      for (size_t i = 1; i < n_addrs_; ++i) PushEventLocked(ZkState::kConnecting);
      cv_.notify_all();
    }
    forward = log_lines_++ < kClientLogLinesPerPass;
  }
  if (forward) ForwardClientLine(line);
}

bool ZkSession::WaitUsable() {
  std::unique_lock lk(mu_);
  // The client may fail a request a moment before it reports the lost connection.
  cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return ended_; });
  // A connection not back within the session time-out fails the request (the session stays).
  bool settled = cv_.wait_for(lk, opts_.session_timeout, [&] {
    ZkState s = state_.load();
    return ended_ || s == ZkState::kHasSession || s == ZkState::kConnectedReadOnly ||
           s == ZkState::kExpired || s == ZkState::kAuthFailed;
  });
  return settled && !ended_;
}

int64_t ZkSession::SessionId() {
  std::shared_lock lk(zh_mu_);
  if (!zh_) return 0;
  const clientid_t* id = zoo_client_id(zh_);
  return id ? id->client_id : 0;
}

Result<std::string> ZkSession::Get(const std::string& path) {
  std::string buf(64 * 1024, '\0');
  while (true) {
    int rc;
    int len = static_cast<int>(buf.size());
    struct Stat stat {};
    {
      std::shared_lock lk(zh_mu_);
      if (!zh_) return Error(Errc::kUnavailable, "zk: the connection has been closed");
      rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
    }
    if (rc == ZOK) {
      if (stat.dataLength > len) {  // grown since: read again with room for all of it
        buf.assign(static_cast<size_t>(stat.dataLength), '\0');
        continue;
      }
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    // Queued until the session is back, as long as it lives.
    if ((rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT) && WaitUsable()) continue;
    return ClientError(rc);
  }
}

Result<std::vector<std::string>> ZkSession::Children(const std::string& path,
                                                     std::shared_ptr<ZkWatch>* watch) {
  while (true) {
    int rc;
    String_vector sv{};
    uint64_t id = 0;
    std::shared_ptr<WatchState> st;
    ZkWatchCtx* ctx = nullptr;
    if (watch) {
      st = std::make_shared<WatchState>();
      std::lock_guard lk(mu_);
      id = next_watch_id_++;
      auto owned = std::make_unique<ZkWatchCtx>(ZkWatchCtx{this, id, st});
      ctx = owned.get();
      watches_[id] = std::move(owned);
    }
    {
      std::shared_lock lk(zh_mu_);
      if (!zh_) {
        rc = ZCLOSING;
      } else if (watch) {
        rc = zoo_wget_children(zh_, path.c_str(), &ChildWatcher, ctx, &sv);
      } else {
        rc = zoo_get_children(zh_, path.c_str(), 0, &sv);
      }
    }
    if (rc == ZOK) {
      std::vector<std::string> out;
      out.reserve(static_cast<size_t>(sv.count));
      for (int32_t i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
      deallocate_String_vector(&sv);
      if (watch) *watch = std::make_shared<ZkWatchImpl>(st);
      return out;
    }
    if (watch) {  // no watch was set
      std::lock_guard lk(mu_);
      watches_.erase(id);
    }
    if (rc == ZCLOSING) return Error(Errc::kUnavailable, "zk: the connection has been closed");
    if ((rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT) && WaitUsable()) continue;
    return ClientError(rc);
  }
}

std::optional<ZkEvent> ZkSession::NextEvent(std::stop_token stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, stop, [&] { return !events_.empty() || events_closed_; });
  if (!events_.empty()) {
    ZkEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (events_closed_) return ZkEvent{};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

std::string ZkAddressWithPort(const std::string& item) {
  if (item.empty()) return item;
  if (item.front() == '[') return item.find("]:") == std::string::npos ? item + ":2181" : item;
  return item.find(':') == std::string::npos ? item + ":2181" : item;
}

std::string ZkStateName(ZkState s) {
  switch (s) {
    case ZkState::kUnknown: return "StateUnknown";
    case ZkState::kDisconnected: return "StateDisconnected";
    case ZkState::kConnecting: return "StateConnecting";
    case ZkState::kAuthFailed: return "StateAuthFailed";
    case ZkState::kConnectedReadOnly: return "StateConnectedReadOnly";
    case ZkState::kSaslAuthenticated: return "StateSaslAuthenticated";
    case ZkState::kExpired: return "StateExpired";
    case ZkState::kConnected: return "StateConnected";
    case ZkState::kHasSession: return "StateHasSession";
  }
  return "unknown state";
}

std::string ZkEventString(const ZkEvent& e) {
  return Sprintf("{Type:%s State:%s Path:%s Err:%s}", EventTypeName(e.type),
                 ZkStateName(e.state), e.path, e.err.empty() ? "<nil>" : e.err);
}

void SetZkOptions(const ZkOptions& o) {
  std::lock_guard lk(g_opts_mu);
  g_opts = o;
}

ZkOptions GetZkOptions() {
  std::lock_guard lk(g_opts_mu);
  return g_opts;
}

namespace {

// ZkConnPool and ZkConnPoolMu live for the whole process (never destroyed, so late workers
// never meet a dead map).
std::mutex& ZkConnPoolMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ZkConnPtr>& ZkConnPool() {
  static auto* pool = new std::map<std::string, ZkConnPtr>;  // guarded by ZkConnPoolMu()
  return *pool;
}

// Answer slot of a time-limited read: one value, written once; a late answer is dropped.
template <class T>
struct OneSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> r;  // guarded by mu
  void Put(Result<T> v) {
    {
      std::lock_guard lk(mu);
      if (r) return;
      r.emplace(std::move(v));
    }
    cv.notify_all();
  }
};

template <class T, class Fn>
Result<T> RunWithLimit(Fn fn, std::chrono::milliseconds limit, const char* panic_line,
                       const char* timeout_text) {
  auto slot = std::make_shared<OneSlot<T>>();
  try {
    std::thread([slot, fn = std::move(fn), panic_line]() mutable {
      try {
        slot->Put(fn());
      } catch (const std::exception& e) {
        ERRORF(panic_line, e.what());
        slot->Put(Error(Errc::kOther, "ZK request panic"));
      } catch (...) {
        ERRORF(panic_line, "unknown exception");
        slot->Put(Error(Errc::kOther, "ZK request panic"));
      }
    }).detach();
  } catch (const std::exception& e) {
    ERRORF(panic_line, e.what());
    return Error(Errc::kOther, "ZK request panic");
  }
  std::unique_lock lk(slot->mu);
  if (!slot->cv.wait_for(lk, limit, [&] { return slot->r.has_value(); }))
    return Error(Errc::kTimeout, timeout_text);
  return std::move(*slot->r);
}

}  // namespace

ZkConn::ZkConn(std::shared_ptr<ZkSession> c) : conn(std::move(c)) {}
ZkConn::~ZkConn() = default;

ZkState ZkConn::State() const { return conn->State(); }

int64_t ZkConn::SessionId() const { return conn->SessionId(); }

std::optional<ZkEvent> ZkConn::NextEvent(std::stop_token stop) {
  return conn->NextEvent(std::move(stop));
}

void ZkConn::Close() { conn->Close(); }

namespace {

// A session that can serve no more: it ended, or the ensemble expired it.
bool SessionOver(ZkState s) {
  return s == ZkState::kDisconnected || s == ZkState::kExpired || s == ZkState::kUnknown;
}

// A live handle for the connection string a dead handle was pooled under.
Result<ZkConnPtr> Replacement(const ZkConn* dead) {
  auto cs = getConnstrByConn(dead);
  if (!cs) return cs.error();
  return GetZkInstance(*cs);
}

}  // namespace

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return Error(Errc::kInvalid, "Invalid Path");
  if (SessionOver(State())) {
    auto live = Replacement(this);
    if (!live) return live.error();
    return (*live)->GetNode(path);
  }
  return conn->Get(path);
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return Error(Errc::kInvalid, "Invalid Path");
  if (SessionOver(State())) {
    auto live = Replacement(this);
    if (!live) return live.error();
    return (*live)->ListChildren(path);
  }
  return conn->Children(path, nullptr);
}

Result<std::string> ZkConn::GetNodeWithTimeout(const std::string& path,
                                               std::chrono::milliseconds limit) {
  if (path.empty()) return Error(Errc::kInvalid, "Invalid Path");
  if (SessionOver(State())) {
    auto live = Replacement(this);
    if (!live) return live.error();
    return (*live)->GetNodeWithTimeout(path, limit);
  }
  return RunWithLimit<std::string>([s = conn, path] { return s->Get(path); }, limit,
                                   "[ZkConn][GetNodeWithTimeout] panic recovered: %v",
                                   "ZK GetNode timeout");
}

Result<std::vector<std::string>> ZkConn::ListChildrenWithTimeout(
    const std::string& path, std::chrono::milliseconds limit) {
  if (path.empty()) return Error(Errc::kInvalid, "Invalid Path");
  if (SessionOver(State())) {
    auto live = Replacement(this);
    if (!live) return live.error();
    return (*live)->ListChildrenWithTimeout(path, limit);
  }
  return RunWithLimit<std::vector<std::string>>(
      [s = conn, path] { return s->Children(path, nullptr); }, limit,
      "[ZkConn][ListChildrenWithTimeout] panic recovered: %v", "ZK ListChildren timeout");
}

Result<std::pair<std::vector<std::string>, std::shared_ptr<ZkWatch>>> ZkConn::ChildrenW(
    const std::string& path) {
  if (path.empty()) return Error(Errc::kInvalid, "Invalid Path");
  std::shared_ptr<ZkWatch> watch;
  auto children = conn->Children(path, &watch);
  if (!children) return children.error();
  return std::make_pair(std::move(*children), std::move(watch));
}

namespace {

// One opening at a time per connection string: tasks that find the same entry dead at once
// wait for the first one's session instead of each opening their own.
std::shared_ptr<std::mutex> OpeningMu(const std::string& connstr) {
  static auto* opening = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lk(ZkConnPoolMu());  // guards opening too
  auto& mu = (*opening)[connstr];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

ZkConnPtr LivePoolEntry(const std::string& connstr, ZkConnPtr* dead) {
  ZkConnPtr found = ZkConnPoolEntry(connstr);
  if (found && !SessionOver(found->State())) return found;
  if (dead) *dead = std::move(found);
  return nullptr;
}

}  // namespace

Result<ZkConnPtr> GetZkInstance(const std::string& connstr) {
  if (ZkConnPtr live = LivePoolEntry(connstr, nullptr)) return live;
  auto opening = OpeningMu(connstr);
  std::lock_guard open_lk(*opening);
  ZkConnPtr dead;
  if (ZkConnPtr live = LivePoolEntry(connstr, &dead)) return live;  // opened meanwhile
  auto conn = initZkConn(connstr);
  // The replaced session is finished: its client thread and handle go now.
  if (conn && dead) dead->Close();
  return conn;
}

Result<ZkConnPtr> initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    ERRORF("connect zk server failed:connection string is empty");
    return Error(Errc::kInvalid, "connection string is empty");
  }
  std::vector<std::string> items = SplitComma(connstr);
  std::string list = ItemList(items);
  ZkOptions opts = GetZkOptions();

  auto session = ZkSession::Open(items, opts);
  if (!session) {
    ERRORF("connect zk server[\"%s\"] failed:%s", list, session.error().text);
    return session.error();
  }
  auto conn = std::make_shared<ZkConn>(std::move(*session));
  int connecting = 0;
  while (true) {
    ZkEvent ev = conn->NextEvent().value_or(ZkEvent{});
    switch (ev.state) {
      case ZkState::kConnected:
      case ZkState::kHasSession: {
        std::lock_guard lk(ZkConnPoolMu());
        ZkConnPool()[connstr] = conn;
        return conn;
      }
      case ZkState::kConnecting:
        if (connecting < opts.max_connecting_events - 1) {
          std::this_thread::sleep_for(opts.connecting_pause);
          ++connecting;
          continue;
        }
        conn->Close();
        ERRORF("connect zk server:[\"%s\"] timeout 10s", list);
        return Error(Errc::kTimeout, Sprintf("connect zk server[\"%s\"] timeout 10s", list));
      case ZkState::kDisconnected:
        ERRORF("connect zk server:[\"%s\"] failed:%s", list, "");
        return Error(Errc::kUnavailable, Sprintf("connect zk server[\"%s\"] failed", list));
      default: {
        std::string text = Sprintf("connect zk server:[\"%s\"] failed, state [\"%s\"]", list,
                                   ZkStateName(ev.state));
        ERRORF("%s", text);
        return Error(Errc::kUnavailable, text);
      }
    }
  }
}

Result<std::string> getConnstrByConn(const ZkConn* conn) {
  std::lock_guard lk(ZkConnPoolMu());
  for (const auto& [k, v] : ZkConnPool()) {
    if (v.get() == conn) return k;
  }
  return Error(Errc::kNotFound, "get connstr fail, conn is Invalid");
}

ZkConnPtr ZkConnPoolEntry(const std::string& connstr) {
  std::lock_guard lk(ZkConnPoolMu());
  auto it = ZkConnPool().find(connstr);
  return it == ZkConnPool().end() ? nullptr : it->second;
}
