#include "funcs/kernel_log_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>

#include "common/format.h"
#include "common/json.h"
#include "log/log.h"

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
