/*
 * Counts kernel-log rule hits between collections and turns them into samples. appendData
 * increments a per-rule counter under an exclusive lock. KernelLogSamples takes and clears all
 * counters at once, then emits per configured rule either one 0 sample or one 1 sample per hit, up
 * to the cap. It also sets that rule's warning gauge and adds the hits beyond the cap to a
 * process-wide total.
 */
#include "funcs/kernel_log.h"

#include <algorithm>

#include "common/format.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "log/log.h"

int64_t kernelLogAlarm::appendData(const std::string& name) {
  std::unique_lock lock(mu_);
  // Returns the count after the increment, so the first hit under a name returns 1.
  return ++Items[name];
}

std::map<std::string, int64_t> kernelLogAlarm::Take() {
  std::map<std::string, int64_t> out;
  std::unique_lock lock(mu_);
  // The swap empties Items while the lock is held, so hits arriving after Take count toward the
  // next interval and none is counted twice.
  out.swap(Items);
  return out;
}

int64_t kernelLogAlarm::HitCount() const {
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
  // Taken before the null check, so the counters are cleared even when no rule set is loaded.
  std::map<std::string, int64_t> hits = alarm.Take();
  std::vector<MetricValue> out;
  if (!rules) return out;
  // A configured cap below 1 is raised to 1, so every rule with hits still sends at least one
  // sample.
  max_hits = std::max<int64_t>(max_hits, 1);
  int64_t capped = 0;
  std::string capped_rules;  // "short name: excess" of each rule over the cap
  for (const auto& r : rules->items()) {
    const std::string tag = "type=" + TagValue(r.ShortName);
    // Hits recorded under names that no current rule carries are dropped with this local map.
    auto it = hits.find(r.Name);
    const int64_t n = it == hits.end() ? 0 : it->second;
    if (n == 0) {
      out.push_back(NewMetricValue("sys.host.kernel.log", "gauge", tag, 0));
    } else {
      // For example, with n=5 and max_hits=3 the loop pushes three samples of value 1, capped
      // grows by 2, and "name: 2" is added to the warning text.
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
    // The gauge shows only whether the rule had any hit this interval, whatever the cap.
    ProKernelLogWarn.WithLabelValues({r.ShortName}).Set(n > 0 ? 1 : 0);
  }
  if (capped > 0) {
    // Relaxed ordering is enough, because this value is only a running total read by
    // GetKernelLogCappedNum.
    KernelLogCappedNum.fetch_add(capped, std::memory_order_relaxed);
    WARNF("[sys][KernelLog] %d kernel-log hits beyond collector.kernellog.maxhits (%d per rule) "
          "in this interval counted, not sent as samples (%s)",
          capped, max_hits, capped_rules);
  }
  return out;
}

CollectorResult KernelLog() {
  auto rules = KlogConfPointer().items();
  // The cap is read from the configuration on every call, so a change takes effect at the next
  // collection.
  return KernelLogSamples(rules.get(), KernelLogCollector(),
                          Config()->collector.kernellog_maxhits);
}
