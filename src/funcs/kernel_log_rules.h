// Kernel-log rules: the regular expressions with a short name that the heartbeat server gives,
// compiled once and matched against the message of each kernel line (the first rule in list
// order that matches counts), and the process-wide list that the rule task replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One rule. Name is the regular expression that is matched; ShortName the tag value.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;  // carried, not used
  std::string ShortName;

  bool operator==(const KlogConf&) const = default;
};

// Limits of one match of one rule against one message. A match that reaches one counts as no
// match (logged at most once a minute per rule), so a pathological expression cannot stall
// the watcher.
inline constexpr uint32_t kKlogMatchLimit = 100000;
inline constexpr uint32_t kKlogDepthLimit = 10000;
inline constexpr uint32_t kKlogHeapLimitKiB = 2048;

// Lists of at least this many rules are JIT-compiled. The interpreter matches a short list fast
// enough, and the JIT compiler's code costs about 0.2 MB of resident memory once it has run.
inline constexpr size_t kKlogJitMinRules = 8;

// A rule list with its expressions compiled once (PCRE2: Perl syntax, (?P<name>...) groups
// accepted; UTF-8 subjects, invalid sequences tolerated; \d, \w, \s match ASCII only; JIT
// for long lists where available). Immutable once built, so tasks share it without a lock.
class KlogRules {
 public:
  // Compiles every rule. A rule that does not compile is logged here, once, and never matches.
  static std::shared_ptr<const KlogRules> Compile(std::vector<KlogConf> items);
  ~KlogRules();
  KlogRules(const KlogRules&) = delete;
  KlogRules& operator=(const KlogRules&) = delete;

  const std::vector<KlogConf>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // Whether rule i compiled.
  bool usable(size_t i) const;
  // The first rule, in list order, whose expression is found anywhere in message; nullptr
  // when none is.
  const KlogConf* Match(std::string_view message) const;

  struct Compiled;

 private:
  KlogRules() = default;
  std::vector<KlogConf> items_;
  std::vector<std::unique_ptr<Compiled>> compiled_;  // one per item; nullptr: did not compile
  struct Context;
  std::unique_ptr<Context> context_;
};

// The process-wide rule list (`KlogConfPointer`), replaced whole by the rule task; readers
// take the current list as a whole.
class KlogConfCache {
 public:
  // Stores the rules of a server answer (session_id is for the log line only). An empty list
  // is logged and leaves the stored list in force (returns 0). A list equal to the stored one
  // keeps its compiled form. Returns the number of rules stored.
  size_t UpdateKlogConfCache(std::vector<KlogConf> items, const std::string& session_id);
  // The current list; nullptr before the first non-empty answer.
  std::shared_ptr<const KlogRules> items() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KlogRules> items_;  // guarded by mu_
};
KlogConfCache& KlogConfPointer();
// Set once the first non-empty rule list was stored; the watcher waits for it.
std::atomic<bool>& KlogConfInited();

// The first matching rule of the current list: (true, its Name), or (false, "") when none
// matches or there are no rules (logged).
std::pair<bool, std::string> errorKeywordMatch(std::string_view message);
// The same against a given list.
const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message);
