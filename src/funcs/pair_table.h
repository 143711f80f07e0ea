// The two-reading tables of the collectors (disk counters, interface counters): per device the
// newest reading and the one before, from which the collectors compute rates. The disk and
// interface histories share their rebuilding and their differences from here.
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

// f(newest, previous) of a pair; 0 without a previous reading.
template <class R, class F>
auto PairDelta(const ReadingPair<R>& pair, F f) -> decltype(f(*pair[0], *pair[1])) {
  if (!pair[0] || !pair[1]) return 0;
  return f(*pair[0], *pair[1]);
}

// The same for the pair of key; 0 when the table has none.
template <class R, class F>
auto PairDelta(const std::map<std::string, ReadingPair<R>>& table, const std::string& key, F f)
    -> decltype(PairDelta(table.begin()->second, f)) {
  auto it = table.find(key);
  if (it == table.end()) return 0;
  return PairDelta(it->second, f);
}
