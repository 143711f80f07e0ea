// Shared ZooKeeper sessions: one session per connection string for the whole process, opened
// on first use and replaced when it has died, plus the two reads the name service needs (the
// children of a node, the data of a node), each also in a time-limited form.
//
// Built on the ZooKeeper C client, which on its own retries forever. This layer ends a new
// session that failed a whole pass over its addresses, so that the next use opens a fresh one.
// An established session that loses its server is kept: the client reconnects within it (its
// watches stay set) and only a session the ensemble expired is replaced. How the client's
// states map onto the state names below is described in docs/ARCHITECTURE.md ("Service
// discovery").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// Session states, named as they appear in log lines (ZkStateName).
enum class ZkState {
  kUnknown,
  kDisconnected,
  kConnecting,
  kAuthFailed,
  kConnectedReadOnly,
  kSaslAuthenticated,
  kExpired,
  kConnected,    // a server accepted the connection
  kHasSession,   // the session is established
};

// "StateUnknown", "StateDisconnected", ... "StateHasSession"; "unknown state" otherwise.
std::string ZkStateName(ZkState s);

enum class ZkEventType {
  kSession,
  kNodeCreated,
  kNodeDeleted,
  kNodeDataChanged,
  kNodeChildrenChanged,
  kNotWatching,  // the watch was lost with its session; err tells why
};

// A session-state event, or the single event of a watch. An empty event (what a closed queue
// yields) has type kSession and state kDisconnected.
struct ZkEvent {
  ZkEventType type = ZkEventType::kSession;
  ZkState state = ZkState::kDisconnected;
  std::string path;
  std::string err;  // empty when none
};

// "{Type:EventNodeChildrenChanged State:StateHasSession Path:/a Err:<nil>}".
std::string ZkEventString(const ZkEvent& e);

// Timings of the layer; the defaults are the production values. Tests shorten them.
struct ZkOptions {
  // Asked of the server, which grants a value within its own bounds (4-40 s with its default
  // tick); the client pings every third of the granted time-out. Also the longest a request
  // waits for a lost connection to come back before failing (the session is kept).
  std::chrono::milliseconds session_timeout{30000};
  // Pause after a whole pass over the addresses failed, before the session ends.
  std::chrono::milliseconds pass_pause{1000};
  // initZkConn's sleep after each "StateConnecting" event, and how many such events it takes
  // before giving up with the 10 s time-out.
  std::chrono::milliseconds connecting_pause{1000};
  int max_connecting_events = 10;
  // Backstop for a pass that the client never reports as failed: a pass over n addresses
  // ends at the latest after n * (2/3 session time-out + per_address_slack) + pass_pause.
  std::chrono::milliseconds per_address_slack{1000};
};
void SetZkOptions(const ZkOptions& o);
ZkOptions GetZkOptions();

// One-shot child watch: delivers exactly one event (a change of the children, or kNotWatching
// when the session ended or was lost).
class ZkWatch {
 public:
  virtual ~ZkWatch() = default;
  // Waits for the event; nothing when stop was requested first.
  virtual std::optional<ZkEvent> Wait(std::stop_token stop) = 0;
};

class ZkSession;

// A handle on one ZooKeeper session. Safe for concurrent requests.
class ZkConn {
 public:
  explicit ZkConn(std::shared_ptr<ZkSession> conn);
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The session's current state; never blocks.
  ZkState State() const;
  // The session id the server assigned (0 before the first connection or after close).
  int64_t SessionId() const;

  // Data of a node. "Invalid Path" for an empty path. A session that has ended or expired
  // ("StateDisconnected", "StateExpired") is replaced through the pool and the read repeated on
  // the new one.
  Result<std::string> GetNode(const std::string& path);
  // Child names (bare names) of a node; same rules as GetNode.
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  // The same reads, answered within limit: "ZK GetNode timeout" / "ZK ListChildren timeout"
  // (Errc::kTimeout) when the client has not answered in time; the abandoned request finishes
  // on its own. Time spent replacing an ended session does not count against the limit.
  Result<std::string> GetNodeWithTimeout(const std::string& path,
                                         std::chrono::milliseconds limit);
  Result<std::vector<std::string>> ListChildrenWithTimeout(const std::string& path,
                                                           std::chrono::milliseconds limit);
  // Child names plus a one-shot watch on the children, issued on this very session.
  Result<std::pair<std::vector<std::string>, std::shared_ptr<ZkWatch>>> ChildrenW(
      const std::string& path);

  // Session-state events (capacity 6, an event that finds it full is dropped). Waits for the
  // next one; an empty event once the queue is closed; nothing when stop was requested.
  std::optional<ZkEvent> NextEvent(std::stop_token stop = {});
  // Ends the session (waits briefly for the server's acknowledgement).
  void Close();

 private:
  std::shared_ptr<ZkSession> conn;
};

using ZkConnPtr = std::shared_ptr<ZkConn>;

// The pooled session for connstr, opening one when there is none or the stored one is
// "StateDisconnected", "StateExpired" or "StateUnknown" (the dead one is then closed). A session
// still connecting, or reconnecting after a lost connection, is returned unchanged. Callers
// that find the same entry missing or dead at once share one opening: the process holds one
// session per connection string.
Result<ZkConnPtr> GetZkInstance(const std::string& connstr);
// Opens a session on connstr's addresses and stores it in the pool once a server accepted it.
// Errors: "connection string is empty", the client's error, "connect zk server[\"...\"] failed",
// "connect zk server[\"...\"] timeout 10s", "connect zk server:[\"...\"] failed, state [\"...\"]".
Result<ZkConnPtr> initZkConn(const std::string& connstr);
// The connection string under which conn is pooled; "get connstr fail, conn is Invalid" when
// it has been replaced.
Result<std::string> getConnstrByConn(const ZkConn* conn);

// The address handed to the client for one configured item: a bare host gets port 2181.
std::string ZkAddressWithPort(const std::string& item);

// The pooled handle for connstr, or null (tests and diagnostics).
ZkConnPtr ZkConnPoolEntry(const std::string& connstr);
