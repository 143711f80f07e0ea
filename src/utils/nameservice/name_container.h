// The name container: for each short service name ("transferns", "heartbeatns",
// "transfergray") the current list of instance endpoints read from ZooKeeper.
//
// Each instance is a child node of the service's full name; its data is one NameNodeContent
// record. The container keys an instance by its node path (full name + "/" + child name).
// Writers (start-up, the refresh task, the child-watch tasks) and readers (every sending task)
// meet only here, under one read-write lock: a reader sees either the old or the new whole
// list of a short name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
// ip or port.
Result<talvex::NameNodeContent> ParseNameNodeContent(std::string_view data);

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
  // fetches again (renewing the watch). A failed listing keeps the previous list.
  Status FetchZkName(const std::string& connstr, const std::string& short_name,
                     const std::string& full_name);
  // The same read with time-limited listing and data reads (each read has its own limit) and
  // no watch.
  Status FetchZkListNameWithTimeout(const std::string& connstr, const std::string& short_name,
                                    const std::string& full_name,
                                    std::chrono::milliseconds limit);

  // The container's contents for the debug lines: "{shortname:[ip:port ...] ...}".
  std::string DebugString() const;

  // Stops and joins the watch tasks started by FetchZkName (tests; production never stops).
  void StopWatches();
  // Number of watch tasks currently waiting for an event (tests).
  size_t ActiveWatches() const;

 private:
  struct Fetched {
    std::vector<std::string> paths;
    std::vector<talvex::NameNodeContent> records;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, talvex::NameNodeContent> MapNNC;              // guarded by mu_
  std::map<std::string, std::vector<std::string>> MapNameValues;      // guarded by mu_
  std::unique_ptr<NameWatchTasks> watches_;
};

// The process-wide container.
NameContainer& nameContainer();

// One endpoint for a short name (GetName on nameContainer()), or nothing when none is known;
// the error is logged.
std::optional<std::pair<std::string, uint32_t>> GetInstance(const std::string& short_name);
