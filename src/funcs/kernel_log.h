// The kernel-log collector: the hits that the watcher (funcs/kernel_log_watcher.h) counts, one
// per matched kernel line for the first rule that matches, turned into samples
// "sys.host.kernel.log" tagged type=<ShortName> at each collection: one sample of value 1 per
// hit, or one of value 0 for a rule without hits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "funcs/funcs.h"
#include "funcs/kernel_log_rules.h"

// The hits gathered since the last collection (`KernelLogCollector`): per rule Name, the number
// of kernel lines it matched. Its memory does not grow with the number of hits.
class kernelLogAlarm {
 public:
  // Counts one hit of the rule with this Name; returns the rule's hits so far.
  int64_t appendData(const std::string& name);
  // Takes every hit gathered so far and empties the list.
  std::map<std::string, int64_t> Take();
  int64_t HitCount() const;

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
