// A map whose entries expire a fixed time after they were last stored; expired entries are
// invisible at once and swept out every purge period (on the next access after it). The clock
// is given (Unix seconds), so tests can move time. Not thread-safe: the owner guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

template <class K, class V>
class ExpiringCache {
 public:
  using Clock = std::function<int64_t()>;
  ExpiringCache(Clock now, int64_t ttl, int64_t purge_every)
      : now_(std::move(now)), ttl_(ttl), purge_every_(purge_every), last_purge_(now_()) {}

  // Stores value under key, renewing its expiry.
  void Set(const K& key, V value) {
    int64_t now = Sweep();
    entries_[key] = Entry{std::move(value), now + ttl_};
  }
  // The unexpired value of key.
  V* Get(const K& key) {
    int64_t now = Sweep();
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return nullptr;
    return &it->second.value;
  }
  bool Contains(const K& key) { return Get(key) != nullptr; }
  // Entries held, expired ones not yet swept included.
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    V value;
    int64_t expires = 0;
  };
  int64_t Sweep() {
    int64_t now = now_();
    if (now - last_purge_ >= purge_every_) {
      last_purge_ = now;
      std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
    }
    return now;
  }

  Clock now_;
  int64_t ttl_, purge_every_;
  int64_t last_purge_;
  std::map<K, Entry> entries_;
};
