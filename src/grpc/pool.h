// The two gRPC connection pools (transfer and heartbeat) and the consistent-hash ring that
// picks this agent's heartbeat server. A connection made for one call serves the following
// ones; a connection found in failure is never handed out.
//
// Pooled channels never go through an HTTP proxy, are dialed without waiting (set up in the
// background and on first use) and reconnect quickly after an outage. Every channel, pooled or
// per call, is plain text or, with tls.enabled, TLS under the configuration's tls settings
// (no fallback to plain text); a pooled connection made under other TLS settings than the
// current ones is closed instead of reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace grpc {
class Channel;
}

class GrpcCache;

// Sets the process-wide gRPC environment the pools rely on (a short backup poll interval, so
// that an idle channel notices a returning server quickly). Must run before gRPC starts; a
// value already present in the environment is kept. Idempotent.
void InitGrpcEnvironment();

// One client connection and its bookkeeping.
struct GrpcConn {
  std::shared_ptr<grpc::Channel> C;
  std::string addr;        // "ip:port" it was dialed to
  int64_t timeStamp = 0;   // Unix seconds: made, then each give-back
  GrpcCache* gCache = nullptr;
  uint64_t tlsGeneration = 0;  // the TLS settings it was dialed under (TlsConfig::generation)

  // Gives the connection back to its pool, or closes it when it is in failure.
  void Close();
};

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN" of a channel (state read
// without starting a connection).
std::string ConnStateName(const std::shared_ptr<grpc::Channel>& c);
bool ConnInFailure(const std::shared_ptr<grpc::Channel>& c);

struct TlsConfig;

// A channel under the given TLS settings (plain text when tls.enabled is false) that ignores
// proxy settings (pooled) or honours them (per call). Without tls: the current configuration's.
std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr, const TlsConfig& tls);
std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr);
std::shared_ptr<grpc::Channel> DialPerCall(const std::string& addr);

// A connection taken from a pool.
struct TakenConn {
  GrpcConn conn;
  bool created = false;  // dialed now rather than reused
  std::string addr;      // the pool key it belongs to
};

class GrpcCache {
 public:
  GrpcCache() = default;
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // An idle connection to the requested address or to any address the name service still
  // lists (the last set given to ClearExpireOnce; any address before the first), else a new
  // one to `requested`.
  Result<TakenConn> GetOneConn(const std::string& requested);
  // A connection to this agent's heartbeat server (hash ring over "heartbeatns" keyed by the
  // configured ip).
  Result<TakenConn> GetOneHbsConn();
  // Same, with the endpoint set and the agent address given (the ring is built from them).
  Result<TakenConn> GetOneHbsConnFrom(const std::set<std::string>& endpoints,
                                      const std::string& agent_ip);

  // Appends conn to addr's idle list (stamping the time), or closes it when addr was cleared.
  void RestoreConn(GrpcConn conn, const std::string& addr);
  // Makes sure the map has an entry for addr.
  void mallocGrpcCache(const std::string& addr);
  // Removes each address and closes its idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // One expiry pass: remembers `live` as the addresses the name service lists and clears
  // every other address (its idle connections are closed, the ones out are closed when given
  // back). Returns the cleared addresses. Run at each change of the list and periodically.
  std::vector<std::string> ClearExpireOnce(const std::set<std::string>& live);
  // Every period ± 10 % (the first after a random offset in [0, period)): clears the
  // addresses that left the name service under short_name. Runs until stopped.
  void ClearExpireConns(std::stop_token stop, const std::string& short_name,
                        std::chrono::milliseconds period = std::chrono::seconds(1800));

  // address -> number of idle connections (0 for an entry without any).
  std::map<std::string, int> GetConnNums() const;
  // address -> local times ("YYYY-MM-DD hh:mm:ss") of its idle connections, in list order.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  Result<TakenConn> DialNew(const std::string& addr, const char* op);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<GrpcConn>> grpcCache;  // guarded by mu_
  std::optional<std::set<std::string>> live_;              // guarded by mu_
};

// The transfer pool and the heartbeat pool (created empty, live for the whole process).
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// The "ip:port" texts of every instance of a short service name.
Result<std::set<std::string>> GetAllServiceAddr(const std::string& short_name);

// Consistent-hash ring: 20 virtual nodes per endpoint, node i keyed by decimal i followed by
// the endpoint, hashed with zlib's CRC-32; a key belongs to the node with the smallest hash
// strictly greater than its own, wrapping around.
class HashRing {
 public:
  static constexpr int kReplicas = 20;
  explicit HashRing(const std::set<std::string>& endpoints);
  Result<std::string> Get(std::string_view key) const;
  bool empty() const { return nodes_.empty(); }

 private:
  std::vector<std::pair<uint32_t, std::string>> nodes_;  // sorted by hash, unique hashes
};

uint32_t Crc32(std::string_view s);

// Makes the two pools follow their services' lists in the name container ("transferns",
// "heartbeatns"): at each change of a list the addresses that left are cleared and only
// listed addresses get idle connections handed out. Once per process.
void FollowNameService();
// FollowNameService and the two periodic expiry tasks on AgentTasks() (start-up).
void StartConnPools();
