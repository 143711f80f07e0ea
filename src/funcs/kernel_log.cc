#include "funcs/kernel_log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "common/file/file.h"
#include "common/format.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "common/task.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/tail/lines.h"

// ---------------------------------------------------------------------------------------------
// Rules

struct KlogRules::Compiled {
  pcre2_code* code = nullptr;
  // Reports of matches stopped by a limit: at most one a minute.
  mutable std::atomic<int64_t> next_report_ms{0};
  mutable std::atomic<int64_t> unreported{0};

  ~Compiled() { pcre2_code_free(code); }
};

struct KlogRules::Context {
  pcre2_match_context* match = nullptr;
  ~Context() { pcre2_match_context_free(match); }
};

namespace {

std::string Pcre2Message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return Sprintf("error %d", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Match data of the calling thread (only the watcher matches in the agent). One pair is
// enough: only whether a rule matches is wanted.
class ThreadMatchData {
 public:
  ~ThreadMatchData() { Reset(); }
  pcre2_match_data* Get() {
    if (!md_) md_ = pcre2_match_data_create(1, nullptr);
    return md_;
  }
  // Frees it, with whatever backtracking memory the interpreter kept in it.
  void Reset() {
    pcre2_match_data_free(md_);
    md_ = nullptr;
  }

 private:
  pcre2_match_data* md_ = nullptr;
};
thread_local ThreadMatchData tls_match_data;

}  // namespace

KlogRules::~KlogRules() = default;

std::shared_ptr<const KlogRules> KlogRules::Compile(std::vector<KlogConf> items) {
  std::shared_ptr<KlogRules> rules(new KlogRules());
  rules->context_ = std::make_unique<Context>();
  rules->context_->match = pcre2_match_context_create(nullptr);
  if (auto* mc = rules->context_->match) {
    pcre2_set_match_limit(mc, kKlogMatchLimit);
    pcre2_set_depth_limit(mc, kKlogDepthLimit);
    pcre2_set_heap_limit(mc, kKlogHeapLimitKiB);
  }
  rules->items_ = std::move(items);
  const bool jit = rules->items_.size() >= kKlogJitMinRules;
  for (const auto& r : rules->items_) {
    int err = 0;
    PCRE2_SIZE at = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.Name.data()), r.Name.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
    if (!code) {
      ERRORF("[sys][errorKeywordMatch] klog rule %d (%s) does not compile: %s at offset %d; "
             "it never matches",
             r.Id, r.Name, Pcre2Message(err), static_cast<uint64_t>(at));
      rules->compiled_.push_back(nullptr);
      continue;
    }
    // Without JIT (a short list, JIT not built in, or no executable memory) the interpreter
    // runs the same code.
    if (jit) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto c = std::make_unique<Compiled>();
    c->code = code;
    rules->compiled_.push_back(std::move(c));
  }
  return rules;
}

bool KlogRules::usable(size_t i) const { return i < compiled_.size() && compiled_[i]; }

const KlogConf* KlogRules::Match(std::string_view message) const {
  pcre2_match_data* md = tls_match_data.Get();
  if (!md) return nullptr;
  // The JIT and the interpreter treat invalid UTF-8 differently at the end of a subject ("$",
  // "\\z"): both see the message with invalid bytes replaced by U+FFFD, so a rule matches the
  // same whichever runs it.
  std::string valid;
  if (std::any_of(message.begin(), message.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    valid = ToValidUtf8(message);
    message = valid;
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(message.data());
  for (size_t i = 0; i < items_.size(); ++i) {
    const Compiled* c = compiled_[i].get();
    if (!c) continue;
    int rc = pcre2_match(c->code, subject, message.size(), 0, 0, md, context_->match);
    if (rc >= 0) return &items_[i];
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    // A limit (match, depth, heap, JIT stack) or another failure: no match on this line.
    tls_match_data.Reset();
    md = tls_match_data.Get();
    if (!md) return nullptr;
    int64_t missed = c->unreported.fetch_add(1) + 1;
    int64_t now = SteadyMs();
    int64_t next = c->next_report_ms.load();
    if (now >= next && c->next_report_ms.compare_exchange_strong(next, now + 60000)) {
      c->unreported.fetch_sub(missed);
      WARNF("[sys][errorKeywordMatch] klog rule %d (%s) gave up on a message of %d bytes: %s; "
            "counted as no match (%d times since the last report)",
            items_[i].Id, items_[i].Name, message.size(), Pcre2Message(rc), missed);
    }
  }
  return nullptr;
}

size_t KlogConfCache::UpdateKlogConfCache(std::vector<KlogConf> items,
                                          const std::string& session_id) {
  if (items.empty()) {
    ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s", session_id);
    return 0;
  }
  const size_t n = items.size();
  {
    std::lock_guard lock(mu_);
    if (items_ && items_->items() == items) return n;  // unchanged: keep the compiled form
  }
  auto rules = KlogRules::Compile(std::move(items));
  std::lock_guard lock(mu_);
  items_ = std::move(rules);
  return n;
}

std::shared_ptr<const KlogRules> KlogConfCache::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

KlogConfCache& KlogConfPointer() {
  static KlogConfCache* cache = new KlogConfCache();  // never destroyed: tasks outlive main
  return *cache;
}

std::atomic<bool>& KlogConfInited() {
  static std::atomic<bool> inited{false};
  return inited;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits (two when fixed) of s from i; advances i.
bool ReadNumber(std::string_view s, size_t& i, bool fixed, int& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) {
    out = out * 10 + (s[i++] - '0');
  } else if (fixed) {
    return false;
  }
  return true;
}

int MonthOf(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  char low[3];
  for (int i = 0; i < 3; ++i) low[i] = static_cast<char>(m[i] | 0x20);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(low, 3) == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Local civil time, counted in seconds as if it were UTC, to Unix time with the offset from
// UTC in force at that moment (not today's). In the hour that a clock change repeats or skips
// either offset may be taken.
int64_t LocalCivilToUnix(int64_t civil) {
  auto offset_at = [](int64_t t) -> int64_t {
    const time_t tt = static_cast<time_t>(t);
    struct tm lt;
    return localtime_r(&tt, &lt) ? lt.tm_gmtoff : 0;
  };
  const int64_t off1 = offset_at(civil);
  const int64_t t1 = civil - off1;
  const int64_t off2 = offset_at(t1);
  if (off2 == off1) return t1;
  const int64_t t2 = civil - off2;
  return offset_at(t2) == off2 ? std::min(t1, t2) : t1;
}

// The length of the kernel's time-stamp prefix of a message ("[771.5] ", "[    1.234567] "),
// 0 when the message does not start with one.
size_t MachineTimePrefix(std::string_view s) {
  if (s.empty() || s[0] != '[') return 0;
  size_t j = 1;
  while (j < s.size() && s[j] == ' ') ++j;
  const size_t a = j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == a || j >= s.size() || s[j] != '.') return 0;
  const size_t b = ++j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == b || j >= s.size() || s[j] != ']') return 0;
  ++j;
  if (j < s.size() && s[j] == ' ') ++j;
  return j;
}

// The first eight fields of a line between single blanks (empty ones kept); n counts them (8:
// more); s is 1 when the day was padded with a blank (the second field is empty).
struct SyslogFields {
  static constexpr size_t kMax = 8;
  std::array<std::string_view, kMax> f;
  std::array<size_t, kMax> at{};
  size_t n = 0;
  size_t s = 0;

  explicit SyslogFields(std::string_view t) {
    size_t pos = 0;
    while (n < kMax) {
      size_t blank = t.find(' ', pos);
      at[n] = pos;
      f[n] = t.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
      ++n;
      if (blank == std::string_view::npos) break;
      pos = blank + 1;
    }
    s = n > 1 && f[1].empty() ? 1 : 0;
  }
};

}  // namespace

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock) {
  return formatTime(month, day, clock, static_cast<int64_t>(std::time(nullptr)));
}

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                           int64_t now) {
  const std::string text = Sprintf("%s %s %s", month, day, clock);
  auto bad = [&] {
    return Error(Errc::kInvalid, Sprintf("cannot parse %q as \"Jan 2 15:04:05\"", text));
  };
  const int mon = MonthOf(month);
  if (mon == 0) return bad();
  size_t i = 0;
  int d = 0, hh = 0, mm = 0, ss = 0;
  if (!ReadNumber(day, i, false, d) || i != day.size()) return bad();
  i = 0;
  if (!ReadNumber(clock, i, false, hh) || i >= clock.size() || clock[i++] != ':') return bad();
  if (!ReadNumber(clock, i, true, mm) || i >= clock.size() || clock[i++] != ':') return bad();
  if (!ReadNumber(clock, i, true, ss)) return bad();
  // Fractional seconds after the seconds are accepted and dropped.
  if (i + 1 < clock.size() && (clock[i] == '.' || clock[i] == ',') && IsDigit(clock[i + 1])) {
    ++i;
    while (i < clock.size() && IsDigit(clock[i])) ++i;
  }
  if (i != clock.size()) return bad();
  if (d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 59) return bad();

  const time_t now_t = static_cast<time_t>(now);
  struct tm local;
  if (!localtime_r(&now_t, &local)) return bad();
  // The line carries no year: it is the current one, unless that puts the line more than a
  // day ahead of now (a December line read in January), then the year before.
  int64_t year = local.tm_year + 1900;
  const int64_t clock_secs = hh * 3600 + mm * 60 + ss;
  auto at = [&](int64_t y) {
    return LocalCivilToUnix(DaysFromCivil(y, mon, std::min(d, DaysInMonth(y, mon))) * 86400 +
                            clock_secs);
  };
  if (at(year) > now + 86400) --year;
  // A day the month does not have in that year (February 29 of a common year) is refused,
  // not moved into the next month.
  if (d > DaysInMonth(year, mon)) return bad();
  return at(year);
}

std::optional<int64_t> SyslogLineTime(std::string_view line) {
  SyslogFields f(line);
  if (f.n < 3 + f.s) return std::nullopt;
  auto t = formatTime(f.f[0], f.f[1 + f.s], f.f[2 + f.s]);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<klogInfo> analysisKlogString(std::string_view t) {
  const SyslogFields fields(t);
  const auto& f = fields.f;
  const size_t n = fields.n;
  if (n <= 5) return std::nullopt;
  const size_t s = fields.s;  // a day padded with a blank
  std::string_view tag = f[4 + s];
  if (tag.substr(0, tag.find(':')) != "kernel") return std::nullopt;
  auto ts = formatTime(f[0], f[1 + s], f[2 + s]);
  if (!ts) return std::nullopt;
  if (5 + s >= n) return std::nullopt;
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  // Every word the kernel wrote is kept; only its time-stamp prefix goes.
  info.message = t.substr(fields.at[5 + s]);
  info.message.remove_prefix(MachineTimePrefix(info.message));
  return info;
}

const KlogConf* errorKeywordMatch(const KlogRules& rules, std::string_view message) {
  return rules.Match(message);
}

std::pair<bool, std::string> errorKeywordMatch(std::string_view message) {
  auto rules = KlogConfPointer().items();
  if (!rules || rules->empty()) {
    ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return {false, ""};
  }
  if (const KlogConf* r = rules->Match(message)) return {true, r->Name};
  return {false, ""};
}

// ---------------------------------------------------------------------------------------------
// Record file

Status writeDateToFile(const std::string& path, const std::string& data) {
  // Rewritten for every batch of kernel lines: no flush to the disk each time (it cost about
  // 0.25 ms of CPU and 0.6 ms of waiting per write). A killed agent still finds a whole record;
  // after a power loss an empty record means resuming at the end of the log.
  auto st = WriteFileAtomic(path, data, /*sync=*/false);
  if (!st) ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st.error());
  return st;
}

Result<std::string> readOrWriteData(const std::string& path, int option, const std::string& data) {
  if (option == kRecordRead) {
    auto text = ToString(path);
    if (!text) {
      ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
             text.error());
      return text.error();
    }
    if (text->empty()) {
      ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n", "");
    }
    return text;
  }
  if (option == kRecordWrite) {
    auto st = writeDateToFile(path, data);
    if (!st) return st.error();
    return std::string();
  }
  return Error(Errc::kInvalid, "bad option");
}

int64_t filescanline(const std::string& path, std::string_view text) {
  auto n = FindFileLine(path, text);
  if (!n) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", n.error());
    return 0;
  }
  return *n;
}

int64_t filescaneof(const std::string& path) {
  auto n = CountFileLines(path);
  if (!n) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", n.error());
    return 0;
  }
  return *n;
}

std::string KernelRecordPath(const std::string& logdir) {
  return (logdir.empty() ? std::string("log") : logdir) + "/kernel.record";
}

// ---------------------------------------------------------------------------------------------
// Hits and the collector

int64_t kernelLogAlarm::appendData(const std::string& name) {
  std::unique_lock lock(mu_);
  return ++Items[name];
}

std::map<std::string, int64_t> kernelLogAlarm::Take() {
  std::map<std::string, int64_t> out;
  std::unique_lock lock(mu_);
  out.swap(Items);
  return out;
}

int64_t kernelLogAlarm::Size() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& [name, hits] : Items) n += hits;
  return n;
}

kernelLogAlarm& KernelLogCollector() {
  static kernelLogAlarm* alarm = new kernelLogAlarm();  // never destroyed: tasks outlive main
  return *alarm;
}

std::atomic<int64_t> KernelLogCappedNum{0};
int64_t GetKernelLogCappedNum() { return KernelLogCappedNum.load(std::memory_order_relaxed); }

std::vector<MetricValue> KernelLogSamples(const KlogRules* rules, kernelLogAlarm& alarm,
                                          int64_t max_hits) {
  std::map<std::string, int64_t> hits = alarm.Take();
  std::vector<MetricValue> out;
  if (!rules) return out;
  max_hits = std::max<int64_t>(max_hits, 1);
  int64_t capped = 0;
  std::string capped_rules;  // "short name: excess" of each rule over the cap
  for (const auto& r : rules->items()) {
    const std::string tag = "type=" + TagValue(r.ShortName);
    auto it = hits.find(r.Name);
    const int64_t n = it == hits.end() ? 0 : it->second;
    if (n == 0) {
      out.push_back(NewMetricValue("sys.host.kernel.log", "gauge", tag, 0));
    } else {
      const int64_t reported = std::min(n, max_hits);
      for (int64_t i = 0; i < reported; ++i) {
        out.push_back(NewMetricValue("sys.host.kernel.log", "gauge", tag, 1));
      }
      if (n > reported) {
        capped += n - reported;
        if (!capped_rules.empty()) capped_rules += ", ";
        capped_rules += Sprintf("%q: %d", r.ShortName, n - reported);
      }
    }
    ProKernelLogWarn.WithLabelValues({r.ShortName}).Set(n > 0 ? 1 : 0);
  }
  if (capped > 0) {
    KernelLogCappedNum.fetch_add(capped, std::memory_order_relaxed);
    WARNF("[sys][KernelLog] %d kernel-log hits beyond collector.kernellog.maxhits (%d per rule) "
          "in this interval counted, not sent as samples (%s)",
          capped, max_hits, capped_rules);
  }
  return out;
}

CollectorResult KernelLog() {
  auto rules = KlogConfPointer().items();
  return KernelLogSamples(rules.get(), KernelLogCollector(),
                          Config()->collector.kernellog_maxhits);
}

// ---------------------------------------------------------------------------------------------
// The watcher

KlogGate& KernelLogGate() {
  static KlogGate* gate = new KlogGate();  // never destroyed: tasks outlive main
  return *gate;
}

void StopKernelLogWatcher() {
  KlogGate& g = KernelLogGate();
  std::lock_guard lock(g.mu);
  g.closed = true;
}

KlogWatcher::KlogWatcher(KlogWatchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.rules) opts_.rules = [] { return KlogConfPointer().items(); };
  if (!opts_.alarm) opts_.alarm = &KernelLogCollector();
  if (!opts_.gate) opts_.gate = &KernelLogGate();
}

Status KlogWatcher::Run(std::stop_token stop) {
  FileFollower follower(opts_.messages, opts_.follow);
  FileFollower::Sink sink;
  sink.opened = [this](FileFollower::Open kind) { Opened(kind); };
  sink.lines = [this](int64_t first, const std::vector<std::string_view>& lines) {
    return HandleLines(first, lines);
  };
  return follower.Run(std::move(stop), sink);
}

void KlogWatcher::Opened(FileFollower::Open kind) {
  INFO("[sys][CollectKernelLog] Tail file, firstopen or reopen");
  if (kind == FileFollower::Open::kNew && NewFileIsNew()) {
    offset_ = 0;
    INFOF("[sys][CollectKernelLog] Tail file, new file, handled from its first line, offset: %d\n",
          offset());
    return;
  }
  auto record = readOrWriteData(opts_.record, kRecordRead);
  if (!record) {
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n", record.error());
    offset_ = filescaneof(opts_.messages);
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
          "offset: %d\n",
          offset());
    return;
  }
  const int64_t k = filescanline(opts_.messages, *record);
  if (k > 0) {
    offset_ = k;
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: "
          "%d\n",
          *record, offset());
    return;
  }
  const int64_t count = filescaneof(opts_.messages);
  // A lone line of a freshly rotated file is handled at a start; a file that replaced the
  // followed one and was not new holds history only.
  offset_ = count == 1 && kind == FileFollower::Open::kExisting ? 0 : count;
  INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
        "offset: %d\n",
        *record, offset());
}

bool KlogWatcher::NewFileIsNew() {
  auto first = ReadFirstLine(opts_.messages);
  if (!first || !*first) return true;  // nothing written before the open: all of it is new
  // The newest time stamp seen: the last line read from the file before, else the record's.
  std::optional<int64_t> seen = last_line_time_;
  auto record = ToString(opts_.record);
  if (record) {
    if (auto t = SyslogLineTime(*record); t && (!seen || *t > *seen)) seen = t;
  }
  if (!seen) return true;  // nothing to compare with
  auto t = SyslogLineTime(**first);
  const bool is_new = t && *t >= *seen;
  if (!is_new) {
    INFOF("[sys][CollectKernelLog] Tail file, %s was replaced by a file whose first line is older "
          "than the last line read; its lines are history, handled as at a start",
          opts_.messages);
  }
  return is_new;
}

bool KlogWatcher::HandleLines(int64_t first, const std::vector<std::string_view>& lines) {
  std::lock_guard gate(opts_.gate->mu);
  if (opts_.gate->closed) return false;
  std::shared_ptr<const KlogRules> rules;
  // Hits beyond the per-rule cap of a collection are only counted: a flood does not turn into
  // one log line per hit either.
  const int64_t max_hits = Config()->collector.kernellog_maxhits;
  std::string_view last;
  bool handled = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (first + static_cast<int64_t>(i) <= offset()) continue;
    const std::string_view line = lines[i];
    auto info = analysisKlogString(line);
    if (!info) continue;
    if (!rules) rules = opts_.rules();
    if (!rules || rules->empty()) {
      ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    } else if (const KlogConf* r = errorKeywordMatch(*rules, info->message)) {
      if (opts_.alarm->appendData(r->Name) <= max_hits) {
        DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
      }
    }
    last = line;
    handled = true;
  }
  // The time stamp of the newest line read, for a file that replaces this one.
  if (!lines.empty()) {
    if (auto t = SyslogLineTime(lines.back())) last_line_time_ = t;
  }
  // One record write per batch: the last kernel line handled.
  if (handled) {
    auto st = readOrWriteData(opts_.record, kRecordWrite, std::string(last));
    if (!st) ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", st.error());
  }
  return true;
}

void CollectKernelLog(std::stop_token stop, std::string logdir) {
  while (!KlogConfInited().load()) {
    if (!SleepSeconds(stop, 3)) return;
  }
  INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  KlogWatchOptions o;
  o.messages = AgentHost().messages;
  o.record = KernelRecordPath(logdir);
  KlogWatcher watcher(std::move(o));
  auto st = watcher.Run(std::move(stop));
  if (!st) ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", st.error());
}
