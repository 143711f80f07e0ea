// The spool's line form: a sample's line is its JSON form and a line feed.
#include "cache/spool_lines.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cache_test_util.h"

using namespace cachetest;

// Each sample's spool line must equal its JSON form plus one line feed. The samples cover quotes,
// angle brackets, an ampersand, a backslash, a non-UTF-8 byte, tiny, huge, negative and default
// values.
TEST(SpoolLine, SameTextAsTheSampleJsonForm) {
  MetricValue odd;
  odd.Metric = "a\"b<c>&\\";
  odd.Tags = "k=v,\xff";
  odd.Value = 1e-7;
  MetricValue big = Sample(3);
  big.Value = 1e21;
  MetricValue neg = Sample(4);
  neg.Value = -0.1;
  neg.Frequency = 0;
  MetricValue empty;
  for (const MetricValue& m : {Sample(1), odd, big, neg, empty}) {
    std::string line;
    EXPECT_TRUE(AppendSpoolLine(line, m));
    EXPECT_EQ(line, MetricValueToJson(m) + "\n");
  }
  MetricValue nan = Sample(5);
  nan.Value = std::numeric_limits<double>::quiet_NaN();
  std::string line;
  // NaN has no JSON form: AppendSpoolLine returns false but still appends the bare line feed, so
  // there is one line per sample.
  EXPECT_FALSE(AppendSpoolLine(line, nan));
  EXPECT_EQ(line, "\n");
}
