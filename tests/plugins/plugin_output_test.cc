// Decoding of plugin output: the record rules of report types 0 and 1, and log quoting.
#include "plugins/plugin_output.h"

#include <gtest/gtest.h>

namespace {

// count is the number of entries seen in the list; records are the entries kept.
TEST(DecodeNumericOutput, Cases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t count;
    size_t records;
  } cases[] = {
      {"empty list", "[]", true, 0, 0},
      {"null", "null", true, 0, 0},
      {"two records", R"([{"Metric":"m","Value":1.5,"Tags":"a=b"},{"Value":2}])", true, 2, 2},
      {"keys in other letter case", R"([{"VALUE":3,"tags":"x=y","metrictype":"gauge"}])", true, 1, 1},
      {"string value among three", R"([{"Value":1},{"Value":"2"},{"Value":3}])", false, 3, 0},
      {"float timestamp", R"([{"Timestamp":1.5}])", false, 1, 0},
      {"not json", "hello", false, 0, 0},
      {"object, not a list", R"({"Value":1})", false, 0, 0},
      {"truncated", R"([{"Value":1},)", false, 0, 0},
      {"entry not an object", R"([1,{"Value":2}])", false, 2, 0},
      {"unknown keys ignored", R"([{"Other":[1,2],"Value":-4e3}])", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = DecodeNumericOutput(c.text);
    // A failed decode keeps no record, yet count still reports the entries seen. For 'string value
    // among three', 3 entries are seen and 0 kept.
    EXPECT_EQ(out.status.ok(), c.ok) << (out.status.ok() ? "" : out.status.error().text);
    EXPECT_EQ(out.count, c.count);
    EXPECT_EQ(out.records.size(), c.records);
  }
  // Keys match whatever their letter case: VALUE, tags and metrictype fill Value, Tags and
  // MetricType.
  auto two = DecodeNumericOutput(R"([{"VALUE":3,"tags":"x=y","metrictype":"gauge"}])");
  ASSERT_EQ(two.records.size(), 1u);
  EXPECT_EQ(two.records[0].Value, 3);
  EXPECT_EQ(two.records[0].Tags, "x=y");
  EXPECT_EQ(two.records[0].MetricType, "gauge");
}

TEST(DecodeStringOutput, Cases) {
  auto ok = DecodeStringOutput(R"([{"value":"up","TAGS":"svc=a","Timestamp":5}])");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Value, "up");
  EXPECT_EQ((*ok)[0].Tags, "svc=a");
  EXPECT_TRUE(DecodeStringOutput("null").ok());
  // Report type 1 needs a string Value, so a number there fails the whole decode.
  EXPECT_FALSE(DecodeStringOutput(R"([{"Value":1}])").ok());
  EXPECT_FALSE(DecodeStringOutput("[").ok());
}

TEST(QuoteForLog, EscapesAndCuts) {
  // Newline and tab get short escapes, other control bytes and DEL become \xNN, and a backslash is
  // doubled.
  EXPECT_EQ(QuoteForLog("a\nb\t\x01\x7f\\"), "a\\nb\\t\\x01\\x7f\\\\");
  std::string big(10000, 'x');
  // The text is cut at the limit and followed by the full length: 10000 x's give 4096 x's and
  // '...(10000 bytes)'.
  auto q = QuoteForLog(big, 4096);
  EXPECT_EQ(q, std::string(4096, 'x') + "...(10000 bytes)");
}

}  // namespace

// A \u escape that decodes to a lone surrogate is malformed JSON in plugin output as elsewhere.
TEST(PluginOutput, LoneSurrogatesAreRefused) {
  // Lone low surrogates and an unpaired high surrogate fail both decoders.
  for (const char* esc : {R"(\udcfe)", R"(\udc00)", R"(\ud800)"}) {
    SCOPED_TRACE(esc);
    auto n = DecodeNumericOutput(std::string(R"([{"Metric":"m","Tags":"a=)") + esc + R"(","Value":1}])");
    EXPECT_FALSE(n.status.ok());
    EXPECT_FALSE(DecodeStringOutput(std::string(R"([{"Metric":"m","Value":")") + esc + R"("}])").ok());
  }
  // A proper high/low pair decodes to a single four-byte UTF-8 sequence.
  auto ok = DecodeNumericOutput(R"([{"Metric":"m","Tags":"a=\ud83d\ude00","Value":1}])");
  ASSERT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.records.at(0).Tags, "a=\xF0\x9F\x98\x80");
}
