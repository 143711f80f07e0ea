// Watched processes: for each watched name, is it running, and per matching process its open
// files, elapsed time, CPU and memory use. A name whose matching processes keep changing ids is
// put to "sleep": its samples then carry pid -1 (no tag explosion).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/expiring_cache.h"
#include "common/host_paths.h"
#include "funcs/funcs.h"
#include "funcs/process.h"
#include "plugins/watch_lists.h"

// The state kept per watched name.
struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // the tag the next samples of this name carry
  // Pids seen for this name; each expires 3600 s after it was last stored (swept every 7200 s).
  std::unique_ptr<ExpiringCache<int32_t, bool>> ThreadsMap;
  int64_t sleepTime = 0;  // Unix s: when the record last entered or renewed sleep; 0 never
  int newThreadNum = 0;   // new pids while active, since the last recovery
  bool status = true;     // true active, false sleeping
  bool newCreate = false;  // true during the pass that created the record
};

// The watched-process collector with its state (ProcessDataMap) and the gauge series it set.
class ProcessWatcher {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  ProcessWatcher(HostPaths host, ProcessCpuTable& cpu, Clock now);

  // The collector pass over the given watch list.
  CollectorResult Collect(const MonitorProcessList& watch);

  // The record of a watched name (not stored when new); changes apply to the stored record.
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const MonitorProcess& m);
  void setProcRecord(ProcHistoryWithName& r, int& stable, int32_t pid);

 private:
  HostPaths host_;
  ProcessCpuTable& cpu_;
  Clock now_;
  std::mutex mu_;  // one pass at a time
  // name -> record; expires 8 h after the last store, swept every 24 h. Guarded by mu_.
  ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
  std::set<std::vector<std::string>> series_;  // guarded by mu_: gauge labels set last pass
};

// The agent's watcher (process-wide).
ProcessWatcher& ProcessWatch();

CollectorResult ProcessMetricsSafe();
