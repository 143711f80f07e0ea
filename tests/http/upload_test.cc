// The sample rules of the upload routes, as tables of cases.
#include "http/upload.h"

#include <gtest/gtest.h>

namespace {

// "cpu_used.percent" passes while "cpu.used" fails. Uppercase, leading, trailing or doubled dots,
// hyphens and the empty name all fail.
TEST(UploadRules, MetricNamesAndTags) {
  struct Case {
    const char* s;
    bool ok;
  } names[] = {{"cpu.used.percent", true}, {"cpu_used.percent", true}, {"a.b.c.d", true},
               {"a1_b2_c3", true},         {"cpu.used", false},        {"Cpu.used.percent", false},
               {".a.b.c", false},          {"a.b.c.", false},          {"a..b.c", false},
               {"a.b-c.d", false},         {"", false}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(http::ValidMetricName(c.s), c.ok);
  }
  // Empty tags are valid, a colon anywhere rejects, and "a=" fails while "a==" passes.
  Case tags[] = {{"", true},      {"a=b", true},  {"a=b,c", true}, {"a=b,c=d", true},
                 {"a=", false},   {"=b", false},  {"ab", false},   {"a:b=c", false},
                 {"a=b:c", false}, {"a==", true}};
  for (const auto& c : tags) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(http::ValidTags(c.s), c.ok);
  }
}

// Each case pairs a good sample with one bad sample. The code of the first failing check shows the
// order: empty metric, endpoint, name, timestamp, tags.
TEST(UploadRules, UploadChecksInOrder) {
  MetricValue good{"cpu.used.percent", "h1", "a=b", 1, 100, "gauge", 60};
  struct Case {
    const char* name;
    MetricValue m;
    int64_t code;
  } cases[] = {
      {"empty metric", {"", "h1", "", 1, 0, "", 0}, 110103},
      {"bad endpoint before bad name", {"x", "h|1", "", 1, 0, "", 0}, 110110},
      {"line feed endpoint", {"cpu.used.percent", "h\n1", "", 1, 1, "", 0}, 110110},
      {"bad name before timestamp", {"cpu.used", "h1", "", 1, 0, "", 0}, 110111},
      {"timestamp before tags", {"cpu.used.percent", "h1", "a=", 1, 0, "", 0}, 110112},
      {"tags", {"cpu.used.percent", "h1", "a=", 1, 5, "", 0}, 110113},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = http::CheckSamples({good, c.m}, http::kUploadRules);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, c.code);
  }
  EXPECT_FALSE(http::CheckSamples({good, good}, http::kUploadRules));
  // An empty list, like an all-good one, returns no failure.
  EXPECT_FALSE(http::CheckSamples({}, http::kUploadRules));
}

}  // namespace
