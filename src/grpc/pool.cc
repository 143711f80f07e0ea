#include "grpc/pool.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/task.h"
#include "config/config.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "utils/nameservice/name_container.h"

namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Reconnect back-off of pooled and per-call channels: gRPC's defaults (1 s growing to 120 s)
// keep a channel down for minutes after its server returns.
constexpr int kReconnectBackoffMs = 300;
constexpr int kMaxReconnectBackoffMs = 1000;

grpc::ChannelArguments BaseArgs() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  return args;
}

// A pooled connection made under other TLS settings than the current ones (TLS turned on or
// off, new files or another server name by a reload): closed, never reused.
bool StaleTls(const GrpcConn& c) {
  uint64_t current = Config()->tls.generation;
  if (c.tlsGeneration == current) return false;
  INFOF("[grpc][GetOneConn] tls settings changed, closing connection, addr:%s\n", c.addr);
  return true;
}

std::string LocalTimeText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string JoinBracketed(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += v[i];
  }
  s += ']';
  return s;
}

// gRPC's own log lines go to the agent log instead of standard error (fatal.log, which is
// never rotated): a service that fails the TLS handshake makes gRPC log a line at every
// connection attempt, so each distinct line goes out once, then with a count every few minutes.
void GrpcLogLine(gpr_log_func_args* a) {
  static LogLimiter limiter;
  std::string msg = a->message ? a->message : "";
  auto held = limiter.Allow(msg);
  if (!held) return;
  const char* fmt = "[grpc][log] %s:%d %s%s";
  std::string file = a->file ? a->file : "";
  if (a->severity == GPR_LOG_SEVERITY_ERROR) {
    ERRORF(fmt, file, a->line, msg, RepeatNote(*held));
  } else if (a->severity == GPR_LOG_SEVERITY_INFO) {
    INFOF(fmt, file, a->line, msg, RepeatNote(*held));
  } else {
    DEBUGF(fmt, file, a->line, msg, RepeatNote(*held));
  }
}

}  // namespace

void InitGrpcEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC's backup poller keeps its default period (5 s): a shorter one wakes gRPC's threads
    // many times a second on an idle agent. A returning server is noticed at the next call
    // instead: a pooled connection in failure is never handed out again, and the fresh channel
    // that replaces it connects while that call waits.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "5000", 0);
    // The system's abseil is built with its lock-order checker on: every lock taken inside gRPC
    // then updates a global graph of held locks under one more lock (about 6% of the CPU of a
    // forwarded push). gRPC's locks are its own business; the checker stays off.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    gpr_set_log_function(GrpcLogLine);
  });
}

std::string ConnStateName(const std::shared_ptr<grpc::Channel>& c) {
  if (!c) return "SHUTDOWN";
  switch (c->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

bool ConnInFailure(const std::shared_ptr<grpc::Channel>& c) {
  if (!c) return true;
  auto s = c->GetState(false);
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

namespace {

// Plain text, or TLS with the configured roots (empty: the system's), the client certificate
// when one is configured, and the certificate checked against tls.server_name when set
// (ZooKeeper hands out addresses, not names).
// One credentials object serves every channel made under the same files: gRPC keeps the parsed
// roots and the TLS context in it, so a per-call channel does not parse them again.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const TlsConfig& tls,
                                                      grpc::ChannelArguments& args) {
  if (!tls.enabled) return grpc::InsecureChannelCredentials();
  if (!tls.server_name.empty()) args.SetSslTargetNameOverride(tls.server_name);
  static std::mutex mu;
  static grpc::SslCredentialsOptions made_with;                  // guarded by mu
  static std::shared_ptr<grpc::ChannelCredentials> credentials;  // guarded by mu
  std::lock_guard lock(mu);
  if (!credentials || made_with.pem_root_certs != tls.ca_pem ||
      made_with.pem_private_key != tls.key_pem || made_with.pem_cert_chain != tls.cert_pem) {
    made_with.pem_root_certs = tls.ca_pem;
    made_with.pem_private_key = tls.key_pem;
    made_with.pem_cert_chain = tls.cert_pem;
    credentials = grpc::SslCredentials(made_with);
  }
  return credentials;
}

}  // namespace

std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr, const TlsConfig& tls) {
  InitGrpcEnvironment();
  auto args = BaseArgs();
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto creds = Credentials(tls, args);
  return grpc::CreateCustomChannel(addr, creds, args);
}

std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr) {
  auto cfg = Config();
  return DialPooled(addr, cfg->tls);
}

std::shared_ptr<grpc::Channel> DialPerCall(const std::string& addr) {
  InitGrpcEnvironment();
  auto cfg = Config();
  auto args = BaseArgs();
  auto creds = Credentials(cfg->tls, args);
  return grpc::CreateCustomChannel(addr, creds, args);
}

void GrpcConn::Close() {
  if (!C) return;
  if (ConnInFailure(C) || gCache == nullptr) {
    C.reset();  // dropping the last reference shuts the channel down
    return;
  }
  GrpcCache* pool = gCache;
  std::string a = addr;
  pool->RestoreConn(std::move(*this), a);
  C.reset();
}

Result<TakenConn> GrpcCache::DialNew(const std::string& addr, const char* op) {
  TakenConn t;
  t.conn.addr = addr;
  t.conn.timeStamp = NowUnix();
  t.conn.gCache = this;
  auto cfg = Config();
  t.conn.tlsGeneration = cfg->tls.generation;
  t.conn.C = DialPooled(addr, cfg->tls);
  if (!t.conn.C) {
    Error err(Errc::kUnavailable, "cannot create channel to " + addr);
    ERRORF(std::string("[grpc][") + op + "] new grpc connection error:%s, addr:%s\n", err.text,
           addr);
    return err;
  }
  t.created = true;
  t.addr = addr;
  mallocGrpcCache(addr);
  return t;
}

Result<TakenConn> GrpcCache::GetOneConn(const std::string& requested) {
  std::optional<GrpcConn> taken;
  std::string key;
  {
    std::unique_lock lock(mu_);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      // Only instances the name service still lists (or the one asked for) get traffic.
      if (live_ && a != requested && !live_->count(a)) continue;
      taken = std::move(list.front());
      list.pop_front();
      key = a;
      break;
    }
  }
  if (taken && StaleTls(*taken)) taken.reset();
  if (taken) {
    if (ConnInFailure(taken->C)) {
      ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
      taken->C.reset();
      taken.reset();
    } else {
      std::string state = ConnStateName(taken->C);
      if (state != "READY") {
        INFOF("[grpc][GetOneConn] status info,status:%v, addr:%s\n", state, taken->addr);
      }
      TakenConn t;
      t.conn = std::move(*taken);
      t.addr = key;
      return t;
    }
  }
  return DialNew(requested, "GetOneConn");
}

Result<TakenConn> GrpcCache::GetOneHbsConn() {
  auto addrs = GetAllServiceAddr("heartbeatns");
  if (!addrs) {
    static LogLimiter limiter;  // repeats every call while no heartbeat service is known
    if (auto held = limiter.Allow()) {
      ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s%s\n", addrs.error().text,
             RepeatNote(*held));
    }
    return addrs.error();
  }
  return GetOneHbsConnFrom(*addrs, Config()->ip.Get());
}

Result<TakenConn> GrpcCache::GetOneHbsConnFrom(const std::set<std::string>& endpoints,
                                               const std::string& agent_ip) {
  HashRing ring(endpoints);
  auto ep = ring.Get(agent_ip);
  if (!ep) {
    static LogLimiter limiter;  // an empty instance list: every call fails here
    if (auto held = limiter.Allow()) {
      ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s%s\n", ep.error().text,
             RepeatNote(*held));
    }
    return ep.error();
  }
  std::optional<GrpcConn> taken;
  {
    std::unique_lock lock(mu_);
    auto it = grpcCache.find(*ep);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (taken && StaleTls(*taken)) taken.reset();
  if (taken) {
    if (ConnInFailure(taken->C)) {
      ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
      taken->C.reset();
    } else {
      TakenConn t;
      t.conn = std::move(*taken);
      t.addr = *ep;
      return t;
    }
  }
  return DialNew(*ep, "GetOneConn");
}

void GrpcCache::RestoreConn(GrpcConn conn, const std::string& addr) {
  {
    std::unique_lock lock(mu_);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      conn.timeStamp = NowUnix();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  conn.C.reset();  // the address was cleared while the connection was out
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lock(mu_);
  grpcCache.try_emplace(addr);
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConn> list;
    {
      std::unique_lock lock(mu_);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      list = std::move(it->second);
      grpcCache.erase(it);
    }
    list.clear();  // closes the channels outside the lock
  }
}

std::vector<std::string> GrpcCache::ClearExpireOnce(const std::set<std::string>& live) {
  std::vector<std::string> expired;
  {
    std::unique_lock lock(mu_);
    live_ = live;
    for (const auto& [a, list] : grpcCache) {
      if (!live.count(a)) expired.push_back(a);
    }
  }
  if (!expired.empty()) {
    INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", JoinBracketed(expired));
    ClearConn(expired);
  }
  return expired;
}

void GrpcCache::ClearExpireConns(std::stop_token stop, const std::string& short_name,
                                 std::chrono::milliseconds period) {
  Ticker ticker(period, TickSpread::kJittered);
  while (ticker.Wait(stop)) {
    auto live = GetAllServiceAddr(short_name);
    if (!live) {
      ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error().text);
      continue;
    }
    ClearExpireOnce(*live);
  }
}

std::map<std::string, int> GrpcCache::GetConnNums() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [a, list] : grpcCache) out[a] = static_cast<int>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, list] : grpcCache) {
    for (const auto& c : list) out[a].push_back(LocalTimeText(c.timeStamp));
  }
  return out;
}

GrpcCache& GGrpcCache() {
  static GrpcCache* pool = new GrpcCache();  // lives for the whole process
  return *pool;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* pool = new GrpcCache();
  return *pool;
}

Result<std::set<std::string>> GetAllServiceAddr(const std::string& short_name) {
  auto batch = nameContainer().GetNameBatch(short_name);
  if (!batch) return batch.error();
  std::set<std::string> out;
  for (const auto& r : *batch) out.insert(JoinHostPort(r.ip(), r.port()));
  return out;
}

uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

HashRing::HashRing(const std::set<std::string>& endpoints) {
  for (const auto& e : endpoints) {
    for (int i = 0; i < kReplicas; ++i) nodes_.emplace_back(Crc32(std::to_string(i) + e), e);
  }
  std::sort(nodes_.begin(), nodes_.end());
  nodes_.erase(std::unique(nodes_.begin(), nodes_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               nodes_.end());
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (nodes_.empty()) return Error(Errc::kNotFound, "empty circle");
  uint32_t h = Crc32(key);
  auto it = std::upper_bound(nodes_.begin(), nodes_.end(), h,
                             [](uint32_t v, const auto& n) { return v < n.first; });
  if (it == nodes_.end()) it = nodes_.begin();
  return it->second;
}

void FollowNameService() {
  static std::once_flag once;
  std::call_once(once, [] {
    nameContainer().AddChangeListener([](const std::string& short_name) {
      GrpcCache* pool = short_name == "transferns"    ? &GGrpcCache()
                        : short_name == "heartbeatns" ? &HbsGrpcCache()
                                                      : nullptr;
      if (!pool) return;
      auto live = GetAllServiceAddr(short_name);
      if (live) pool->ClearExpireOnce(*live);  // no endpoints: nothing is cleared
    });
  });
}

void StartConnPools() {
  InitGrpcEnvironment();
  GGrpcCache();
  HbsGrpcCache();
  FollowNameService();
  AgentTasks().Start("transfer-conn-expire", [](std::stop_token st) {
    GGrpcCache().ClearExpireConns(st, "transferns");
  });
  AgentTasks().Start("hbs-conn-expire", [](std::stop_token st) {
    HbsGrpcCache().ClearExpireConns(st, "heartbeatns");
  });
}
