// The kernel-log collector: the samples of the hits of one collection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "funcs/gauges.h"
#include "funcs/kernel_log.h"
#include "kernel_log_test_util.h"

namespace {

using klogtest::Rules;

// value of every sample per tag, in order
std::map<std::string, std::vector<double>> ByTag(const std::vector<MetricValue>& samples) {
  std::map<std::string, std::vector<double>> out;
  for (const auto& m : samples) {
    EXPECT_EQ(m.Metric, "sys.host.kernel.log");
    EXPECT_EQ(m.MetricType, "gauge");
    out[m.Tags].push_back(m.Value);
  }
  return out;
}

TEST(KernelLogCollect, OneSamplePerHitAndOneZeroPerRuleWithout) {
  auto rules = Rules({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}, {"gone", "old"}});
  kernelLogAlarm alarm;
  alarm.appendData("EXT4-fs error");
  alarm.appendData("EXT4-fs error");
  alarm.appendData("removed rule");  // its rule was removed between hit and collection
  auto samples = KernelLogSamples(rules.get(), alarm, 1000);
  EXPECT_EQ(ByTag(samples), (std::map<std::string, std::vector<double>>{
                                {"type=ext4", {1, 1}}, {"type=oom", {0}}, {"type=old", {0}}}));
  EXPECT_EQ(samples.size(), 4u);
  EXPECT_EQ(ProKernelLogWarn.Find({"ext4"})->Get(), 1);
  EXPECT_EQ(ProKernelLogWarn.Find({"oom"})->Get(), 0);
  // The hits were taken: the next collection has none.
  EXPECT_EQ(ByTag(KernelLogSamples(rules.get(), alarm, 1000)),
            (std::map<std::string, std::vector<double>>{
                {"type=ext4", {0}}, {"type=oom", {0}}, {"type=old", {0}}}));
  EXPECT_EQ(ProKernelLogWarn.Find({"ext4"})->Get(), 0);
  // Without rules there is nothing to report, and hits are dropped.
  alarm.appendData("x");
  EXPECT_TRUE(KernelLogSamples(nullptr, alarm, 1000).empty());
  EXPECT_EQ(alarm.HitCount(), 0);
}

// A rule's short name comes from the heartbeat service: in the tag it forges no key and breaks no
// line; the gauge's label keeps it whole.
TEST(KernelLogCollect, ShortNamesCannotForgeTags) {
  auto rules = Rules({{"EXT4-fs error", "ext4,host=other"}, {"oom", "a\nb"}});
  kernelLogAlarm alarm;
  alarm.appendData("EXT4-fs error");
  EXPECT_EQ(ByTag(KernelLogSamples(rules.get(), alarm, 1000)),
            (std::map<std::string, std::vector<double>>{{"type=ext4_host_other", {1}},
                                                        {"type=a_b", {0}}}));
  EXPECT_EQ(ProKernelLogWarn.Find({"ext4,host=other"})->Get(), 1);
}

TEST(KernelLogCollect, HitsBeyondTheCapAreCountedNotSent) {
  auto rules = Rules({{"flood", "flood"}, {"at cap", "atcap"}, {"quiet", "quiet"}});
  kernelLogAlarm alarm;
  for (int i = 0; i < 200000; ++i) alarm.appendData("flood");
  for (int i = 0; i < 3; ++i) alarm.appendData("at cap");
  EXPECT_EQ(alarm.appendData("at cap"), 4);  // the rule's hits so far
  const int64_t capped0 = GetKernelLogCappedNum();
  auto samples = KernelLogSamples(rules.get(), alarm, 4);
  EXPECT_EQ(ByTag(samples), (std::map<std::string, std::vector<double>>{
                                {"type=flood", {1, 1, 1, 1}},
                                {"type=atcap", {1, 1, 1, 1}},
                                {"type=quiet", {0}}}));
  EXPECT_EQ(GetKernelLogCappedNum() - capped0, 200000 - 4);
  EXPECT_EQ(ProKernelLogWarn.Find({"flood"})->Get(), 1);
  // The next interval starts from nothing.
  alarm.appendData("flood");
  EXPECT_EQ(ByTag(KernelLogSamples(rules.get(), alarm, 4))["type=flood"],
            std::vector<double>{1});
  EXPECT_EQ(GetKernelLogCappedNum() - capped0, 200000 - 4);
}

}  // namespace
