/*
 * Walks a name map in key order: the first function fetches each name with a watch and hands names
 * that keep failing to RearmWatch; the second refreshes each name once with time-limited reads.
 */
#include "utils/nameservice/name_update.h"

#include <thread>

#include "log/log.h"

void updateNames(NameContainer& c, const std::string& connstr, const NameList& names,
                 std::chrono::milliseconds retry_pause) {
  constexpr int kAttempts = 3;
  for (const auto& [short_name, full_name] : names) {
    // failed counts only failures, so the loop ends on a success or after the third failure.
    for (int failed = 0; failed < kAttempts;) {
      auto st = c.FetchZkName(connstr, short_name, full_name);
      if (st) break;
      ++failed;
      // The pause also follows the last failure, so a name that never succeeds costs 3 ×
      // retry_pause (300 ms by default) before the next name.
      std::this_thread::sleep_for(retry_pause);
      ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v", failed,
             st.error());
      if (failed == kAttempts) {
        ERRORF("[update_names]fetch zkName err,  zk_servers:%v, short_name:%v, full_name:%v, "
               "err:%v",
               connstr, short_name, full_name, st.error());
        // Keep trying in the background until a watch holds.
        c.RearmWatch(connstr, short_name, full_name);
      }
    }
  }
  DEBUG("[update_names]name container info:", c.DebugString());
}

Status updateListNamesWithTimeout(NameContainer& c, const std::string& connstr,
                                  const NameList& names, std::chrono::milliseconds limit) {
  for (const auto& [short_name, full_name] : names) {
    auto st = c.FetchZkListNameWithTimeout(connstr, short_name, full_name, limit);
    if (!st) {
      ERRORF("[nameservice][updateNamesWithTimeout]fetch node name error: %v, zk server: %s, "
             "short name: %s",
             st.error(), connstr, short_name);
      // Names later in map order are not fetched; names already visited keep their new lists.
      return st;
    }
  }
  DEBUG("[nameservice][updateNamesWithTimeout] name container info:", c.DebugString());
  return OkStatus();
}
