// The name container: for each short service name ("transferns", "heartbeatns",
// "transfergray") the current list of instance endpoints read from ZooKeeper.
//
// Each instance is a child node of the service's full name; its data is one NameNodeContent
// record. The container keys an instance by its node path (full name + "/" + child name).
// Writers (start-up, the refresh task, the child-watch tasks) and readers (every sending task)
// meet only here, under one read-write lock: a reader sees either the old or the new whole
// list of a short name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proto/name_node.pb.h"

class NameWatchTasks;

// Decodes a node's data as a NameNodeContent record (proto2: ip and port are required;
// unknown fields are kept). Errors (Errc::kInvalid) for a record that does not parse or lacks
// ip or port, and for an instance address that is not an IPv4 or IPv6 literal or a port
// outside 1-65535 (the address becomes a gRPC target: "unix:/..." or "dns:///..." must not
// get through).
Result<talvex::NameNodeContent> ParseNameNodeContent(std::string_view data);

// The dial address of an instance: "ip:port", "[ip]:port" for an IPv6 literal.
std::string JoinHostPort(const std::string& ip, uint32_t port);

class NameContainer {
 public:
  NameContainer();
  ~NameContainer();  // stops and joins this container's watch tasks
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // Replaces the short name's endpoint list with paths (in order), storing records[k] under
  // paths[k]. Either list empty: the short name is set and has no endpoints. The lists must
  // have equal lengths (a longer one is cut to the shorter).
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                    const std::vector<talvex::NameNodeContent>& records);
  // (ip, port) of a uniformly random instance; errors "shortname to zk node empty" (never
  // set) and "shortname length to zk node empty" (set, no endpoints), both Errc::kNotFound.
  Result<std::pair<std::string, uint32_t>> GetName(const std::string& short_name);
  // Copies of all the short name's records, in list order; the same two errors as GetName.
  Result<std::vector<talvex::NameNodeContent>> GetNameBatch(const std::string& short_name);

  // Lists the children of full_name with a child watch on the shared session of connstr,
  // reads and decodes each child's data and replaces the short name's list with the children
  // that could be read and decoded. Then starts a watch task that, on the watch's event,
  // fetches again (renewing the watch) after a random delay in [0, 5 s) (a registration change
  // reaches every host at once; their re-reads spread out). A watch lost with its session, or a
  // fetch that fails (ZooKeeper down), is retried after full-jitter pauses (uniform in
  // [0, min(30 s, 2^i s)] before attempt i) until a watch holds again. A failed listing keeps
  // the previous list.
  Status FetchZkName(const std::string& connstr, const std::string& short_name,
                     const std::string& full_name);
  // Starts a task that fetches with a watch (FetchZkName) until it succeeds, pausing with the
  // back-off before each attempt: a name whose watch could not be set at all.
  void RearmWatch(const std::string& connstr, const std::string& short_name,
                  const std::string& full_name);
  // The re-arm back-off: bound of the first pause and cap (tests shorten them).
  void SetWatchBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max);
  // The bound of the random delay before the re-read that follows a watch event (tests).
  void SetRereadDelay(std::chrono::milliseconds bound);
  // The same read with time-limited listing and data reads (each read has its own limit) and
  // no watch.
  Status FetchZkListNameWithTimeout(const std::string& connstr, const std::string& short_name,
                                    const std::string& full_name,
                                    std::chrono::milliseconds limit);

  // The container's contents for the debug lines: "{shortname:[ip:port ...] ...}".
  std::string DebugString() const;

  // Called with the short name after each SetNameBatch that changed its list of endpoints
  // (outside the container's lock). Listeners are added at start-up and never removed.
  using ChangeListener = std::function<void(const std::string& short_name)>;
  void AddChangeListener(ChangeListener fn);

  // Stops and joins the watch tasks started by FetchZkName (tests; production never stops).
  void StopWatches();
  // Number of watch tasks currently waiting for an event (tests).
  size_t ActiveWatches() const;

 private:
  struct Fetched {
    std::vector<std::string> paths;
    std::vector<talvex::NameNodeContent> records;
  };

  // The re-arm loop of one watched name (runs on a watch task): a back-off pause, then a
  // fetch, until one succeeds. attempt: the back-off step of the first pause.
  void RearmLoop(std::stop_token stop, const std::string& connstr, const std::string& short_name,
                 const std::string& full_name, int attempt);

  mutable std::shared_mutex mu_;
  std::map<std::string, talvex::NameNodeContent> MapNNC;              // guarded by mu_
  std::map<std::string, std::vector<std::string>> MapNameValues;      // guarded by mu_
  std::unique_ptr<NameWatchTasks> watches_;
  std::atomic<int64_t> backoff_initial_ms_{1000};
  std::atomic<int64_t> backoff_max_ms_{30000};
  std::atomic<int64_t> reread_delay_ms_{5000};
  std::mutex listeners_mu_;
  std::vector<ChangeListener> listeners_;  // guarded by listeners_mu_
};

// The process-wide container.
NameContainer& nameContainer();

// One endpoint for a short name (GetName on nameContainer()), or nothing when none is known;
// the error is logged.
std::optional<std::pair<std::string, uint32_t>> GetInstance(const std::string& short_name);
