// The two-reading tables of the collectors (disk counters, interface counters): per device the
// newest reading and the one before, from which the collectors compute rates.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Element 0 the newest reading, element 1 the one before (empty until the second reading).
template <class R>
using ReadingPair = std::array<std::optional<R>, 2>;

// Rebuilds table from one whole reading. A device of the reading gets (reading, its former
// newest reading), or keeps its pair unchanged when keep(former newest, reading) is true; a
// new device gets (reading, empty). Devices absent from the reading are dropped; their names
// are returned so that the caller can remove what it published for them.
template <class R, class KeyFn, class KeepFn>
std::vector<std::string> RebuildPairs(std::map<std::string, ReadingPair<R>>& table,
                                      std::vector<R> readings, KeyFn key, KeepFn keep) {
  std::map<std::string, ReadingPair<R>> next;
  for (auto& r : readings) {
    std::string k = key(r);
    auto it = table.find(k);
    if (it == table.end() || !it->second[0]) {
      next[k] = ReadingPair<R>{std::move(r), std::nullopt};
    } else if (keep(*it->second[0], r)) {
      next[k] = std::move(it->second);
    } else {
      next[k] = ReadingPair<R>{std::move(r), std::move(it->second[0])};
    }
    if (it != table.end()) table.erase(it);
  }
  std::vector<std::string> gone;
  gone.reserve(table.size());
  for (const auto& [k, pair] : table) {
    if (!next.count(k)) gone.push_back(k);
  }
  table = std::move(next);
  return gone;
}
