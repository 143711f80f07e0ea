// Kernel-log watcher: the rules the heartbeat server gives (regular expressions with a short
// name), the parser and matcher of system-log lines, the watcher task that follows the system
// log, and the collector that reports the hits of each interval.
//
// The watcher follows the system log (FileFollower), picks out the kernel's lines, matches
// their message against the rules and counts one hit per matched line for the first rule that
// matches. The collector turns the hits into samples "sys.host.kernel.log" tagged
// type=<ShortName>: one sample of value 1 per hit, or one of value 0 for a rule without hits.
// The record file (<log.logdir>/kernel.record) holds the last kernel line handled, so that a
// restart skips the lines handled before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "funcs/funcs.h"
#include "toolkits/tail/follower.h"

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

// One parsed kernel line. The views point into the parsed line.
struct klogInfo {
  int64_t timeStamp = 0;          // Unix seconds (current year, local time)
  std::string_view facility;      // "kernel"
  std::string_view machineTime;   // never filled
  std::string_view message;       // what the rules are matched against
};

// Parses a system-log line ("Mar  3 10:15:01 host kernel: [771.5] EXT4-fs error ..."); nothing
// when it is not a kernel line or its date does not read. The message is everything after the
// tag, less the kernel's time-stamp prefix ("[771.5] ", also with blanks inside the brackets).
std::optional<klogInfo> analysisKlogString(std::string_view line);
// Reads "Jan 2 15:04:05" (month abbreviation in any letter case, day of one or two digits,
// hour of one or two, minutes and seconds of two) as local time, converted with the offset from
// UTC in force at that time. The year is the current one, or the one before when the current
// one puts the time more than a day after now. A day the month does not have in that year
// (February 29 of a common year) is refused.
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock);
// The same with a given current time (Unix seconds).
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                           int64_t now);
// The time stamp at the start of any system-log line ("Mar  3 10:15:01 ..."), as formatTime
// reads it; nothing when it has none.
std::optional<int64_t> SyslogLineTime(std::string_view line);

// The first matching rule of the current list: (true, its Name), or (false, "") when none
// matches or there are no rules (logged).
std::pair<bool, std::string> errorKeywordMatch(std::string_view message);
// The same against a given list.
const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message);

// The record file.
inline constexpr int kRecordRead = 0;
inline constexpr int kRecordWrite = 1;
// Read: the whole record ("" for an empty file, logged). Write: replaces it with data. Any
// other option: the error "bad option". Failures are logged and returned.
Result<std::string> readOrWriteData(const std::string& path, int option,
                                    const std::string& data = "");
// Replaces the record atomically (a temporary file renamed over it), mode 0644.
Status writeDateToFile(const std::string& path, const std::string& data);
// The number of the first line of the file equal to text, 0 when none is or the file cannot be
// read (logged). Lines of any length.
int64_t filescanline(const std::string& path, std::string_view text);
// The number of lines of the file (a last line without a line feed counts), 0 when it cannot be
// read (logged).
int64_t filescaneof(const std::string& path);
// <logdir>/kernel.record ("log" when logdir is empty, as for the agent log).
std::string KernelRecordPath(const std::string& logdir);

// The hits gathered since the last collection (`KernelLogCollector`): per rule Name, the number
// of kernel lines it matched. Its memory does not grow with the number of hits.
class kernelLogAlarm {
 public:
  // Counts one hit of the rule with this Name; returns the rule's hits so far.
  int64_t appendData(const std::string& name);
  // Takes every hit gathered so far and empties the list.
  std::map<std::string, int64_t> Take();
  int64_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> Items;  // guarded by mu_
};
kernelLogAlarm& KernelLogCollector();

// Hits beyond collector.kernellog.maxhits per rule and collection, reported by their count
// only (only grows).
extern std::atomic<int64_t> KernelLogCappedNum;
int64_t GetKernelLogCappedNum();

// The samples of one collection: for each rule of rules in order, one sample of value 1 per
// hit of its Name up to max_hits, or one of value 0 without hits; sets ProKernelLogWarn per
// ShortName. Hits beyond max_hits are added to KernelLogCappedNum and named in one log line
// per collection. Hits of Names that are no rule any more are dropped. Empties alarm.
std::vector<MetricValue> KernelLogSamples(const KlogRules* rules, kernelLogAlarm& alarm,
                                          int64_t max_hits);
// The collector of the collector table: the samples of the current rules and hits.
CollectorResult KernelLog();

// Lets the agent's stop close the watcher between two batches of lines.
struct KlogGate {
  std::mutex mu;
  bool closed = false;  // guarded by mu
};
KlogGate& KernelLogGate();
// Closes the process-wide watcher for good (agent stop). When it returns the watcher handles no
// further line, and every line the record marks handled has its hit in KernelLogCollector.
void StopKernelLogWatcher();

struct KlogWatchOptions {
  std::string messages;  // the followed file
  std::string record;    // the record file
  // The current rules; empty: KlogConfPointer().
  std::function<std::shared_ptr<const KlogRules>()> rules;
  kernelLogAlarm* alarm = nullptr;  // nullptr: KernelLogCollector()
  KlogGate* gate = nullptr;         // nullptr: KernelLogGate()
  FileFollower::Options follow;
};

// Follows the system log and counts the hits. The first open after a start skips the lines
// handled before (the record's line and those before it; all lines present when the record is
// not found, except when the file holds a single line). A file that replaces the followed one
// (rotation by rename, delete and re-create, truncation), or one that did not exist at the
// start, is handled from its first line when it is new: it held no complete line when opened,
// or its first line is not older than the newest line read before (the last line of the
// previous file, or the record's). Otherwise (a symlink to another log, an old file moved into
// place) it is history: the offset rule of a start applies, and when the record is not in it
// every line present is skipped.
class KlogWatcher {
 public:
  explicit KlogWatcher(KlogWatchOptions opts);

  // Follows until stop or until the gate closes. An error when following cannot start.
  Status Run(std::stop_token stop);

  // The follower's events (public for tests and benchmarks).
  void Opened(FileFollower::Open kind);
  // Handles lines first, first + 1, ...: skips those up to the offset and other programs'
  // lines, counts the hits, then writes the last kernel line to the record. False when the
  // gate is closed (nothing handled).
  bool HandleLines(int64_t first, const std::vector<std::string_view>& lines);
  // Lines up to this number of the open file are not handled (readable from any thread).
  int64_t offset() const { return offset_.load(std::memory_order_relaxed); }

 private:
  // Whether a file that replaced the followed one holds only lines written after the ones
  // read before (see above).
  bool NewFileIsNew();

  KlogWatchOptions opts_;
  std::atomic<int64_t> offset_{0};
  std::optional<int64_t> last_line_time_;  // of the newest line delivered (follower thread)
};

// The watcher task: waits (checking every 3 s) until the first rules arrived, then follows the
// host's system log with the record in logdir. Returns when stopped or when following fails.
void CollectKernelLog(std::stop_token stop, std::string logdir);
