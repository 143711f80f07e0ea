/*
 * Tests metric samples from construction through JSON and back. NewMetricValue rounds to one
 * decimal exactly as printing with "%.1f" and reading back with strtod would, and joins tags with
 * commas. MetricValueToJson writes fields in declared order, omits zero or empty ones and gives an
 * empty string for infinities. ParseMetricValueJson and MetricValueReader read single objects and
 * arrays: an exact key beats a case-folded one, the first of repeated keys counts, null counts as
 * absent, and errors use the texts checked below.
 */
#include "define/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

TEST(NewMetricValue, RoundsToOneDecimalAsPrintfDoes) {
  struct Case {
    double in, want;
  } cases[] = {{12.34, 12.3}, {0.25, 0.2}, {1.25, 1.2}, {0.35, 0.3}, {99.95, 100}, {-0.05, -0.1}, {7, 7}};
  // Ties follow the double's exact binary value: 0.25 and 1.25 are exact and go to even (0.2,
  // 1.2), 0.35 is stored just below its half (0.3), and -0.05 and 99.95 are stored just beyond
  // theirs (-0.1, 100).
  for (const auto& c : cases) EXPECT_EQ(NewMetricValue("m", "gauge", std::vector<std::string>{}, c.in).Value, c.want) << c.in;
  EXPECT_TRUE(std::isnan(NewMetricValue("m", "gauge", std::vector<std::string>{}, std::nan("")).Value));

  // Against printf and strtod themselves: halves of tenths (ties), integers around 2^53, tiny
  // and huge magnitudes, random values.
  auto by_printf = [](double v) {
    // 400 bytes hold the longest "%.1f" output: about 1.8e308 prints 309 integer digits plus sign,
    // point and one decimal.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::strtod(buf, nullptr);
  };
  // 9007199254740993.0 cannot be held exactly and becomes 2^53; 5e-324 is the smallest subnormal;
  // 1e17 + 0.5 is already an integer because the step there exceeds one.
  std::vector<double> values = {0.0, -0.0, 0.05, 0.15, 2.25, 1e-300, -1e-300, 5e-324,
                                9007199254740991.0, 9007199254740993.0, 1e17 + 0.5, 1.7976931348623157e308,
                                -1.7976931348623157e308, 123456789.05, 0.95, 4503599627370495.5};
  // 40001 values with a trailing 5 in the thousandths, from -199.995 to 200.005.
  for (int i = -20000; i <= 20000; ++i) values.push_back(i / 100.0 + 0.005);
  // Next to the halves of tenths, where multiplying by ten rounds onto or across the half, and
  // next to the largest magnitudes where a tenth is still finer than a double's step.
  for (double tie : {0.05, 0.15, 0.25, 2.45, -0.05, -0.35, 1234567.85, 429496729.55, 450359962737049.55, -450359962737049.45}) {
    double down = tie, up = tie;
    // 64 neighbours on each side of every tie, where multiplying by ten can round onto or across
    // the half.
    for (int k = 0; k < 64; ++k) {
      down = std::nextafter(down, -INFINITY);
      up = std::nextafter(up, INFINITY);
      values.push_back(down);
      values.push_back(up);
    }
  }
  for (double edge : {-0.04, -0.05000000000000001, -0.049999999999999996, 0.04, 450359962737049.6}) {
    values.push_back(edge);
  }
  // A fixed seed keeps the 100000 random values the same on every run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    std::uniform_real_distribution<double> mant(-10, 10);
    std::uniform_int_distribution<int> exp(-30, 30);
    values.push_back(mant(rng) * std::pow(10.0, exp(rng)));
  }
  for (double v : values) {
    const double got = RoundToTenth(v), want = by_printf(v);
    // memcmp compares bit patterns, so a +0.0 where printf gives -0.0 fails; hexfloat prints the
    // exact values on failure.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << std::hexfloat << v << " " << got << " " << want;
  }
}

TEST(NewMetricValue, JoinsTags) {
  auto m = NewMetricValue("sys.host.cpu.usage", "gauge", std::vector<std::string>{"a=1", "b=2"}, 1);
  EXPECT_EQ(m.Tags, "a=1,b=2");
  EXPECT_EQ(m.Metric, "sys.host.cpu.usage");
  EXPECT_EQ(m.MetricType, "gauge");
  EXPECT_EQ(m.Endpoint, "");
  // NewMetricValue leaves Endpoint empty and Timestamp zero.
  EXPECT_EQ(m.Timestamp, 0);
  EXPECT_EQ(NewMetricValue("m", "gauge", std::vector<std::string>{}, 1).Tags, "");
}

TEST(MetricValueJson, WritesDeclaredOrderAndOmitsEmptyFields) {
  MetricValue m{"sys.host.cpu.usage", "10.0.0.1", "cpu=all", 12.5, 1700000000, "gauge", 60};
  EXPECT_EQ(MetricValueToJson(m),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=all","Value":12.5,)"
            R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  // With every other field zero or empty, only Metric is written.
  MetricValue zero{"m", "", "", 0, 0, "", 0};
  EXPECT_EQ(MetricValueToJson(zero), R"({"Metric":"m"})");
  MetricValue inf{"m", "", "", INFINITY, 0, "", 0};
  // An infinite value cannot be written as JSON: the result is an empty string.
  EXPECT_EQ(MetricValueToJson(inf), "");
  MetricValue tiny{"a<b", "", "", 1e-7, 0, "", 0};
  EXPECT_EQ(MetricValueToJson(tiny), R"({"Metric":"a\u003cb","Value":1e-7})");
}

TEST(MetricValueJson, ReadsBackAndTellsTypesApart) {
  MetricValue m{"sys.host.mem", "10.0.0.1", "a=1", 0.1, 17, "gauge", 60};
  auto back = ParseMetricValueJson(MetricValueToJson(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  // Lower-case keys still match, and an unknown member holding an array is skipped.
  auto lower = ParseMetricValueJson(R"({"metric":"m","value":1.5,"extra":[1]})");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->Metric, "m");
  EXPECT_EQ(lower->Value, 1.5);
  EXPECT_EQ(ParseMetricValueJson(R"({"Metric":"m"})")->Value, 0);

  // A wrong type for any field, a non-object root and an unclosed object all fail.
  for (const char* bad : {R"({"Metric":1})", R"({"Timestamp":1.5})", R"({"Value":"1"})", "[1]", R"({"Metric":"m")"}) {
    EXPECT_FALSE(ParseMetricValueJson(bad).ok()) << bad;
  }
  MetricValueReader r;
  auto arr = r.ParseArray(R"([{"Metric":"a","Value":1},{"Metric":"b"}])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->size(), 2u);
  // One element with a wrong type fails the whole array.
  EXPECT_FALSE(r.ParseArray(R"([{"Metric":"a"},{"Value":"x"}])").ok());
}

TEST(MetricValueJson, EveryValueTheWriterPrintsReadsBack) {
  // Integral values from 2^63 to 1e21 are written as plain digits, beyond the integer range.
  MetricValueReader reader;
  std::string array = "[";
  std::vector<MetricValue> want;
  // 999999999999999868928 is the double just below 1e21: at that magnitude a double's step is
  // 131072.
  for (double v : {9223372036854775807.0, 9223372036854775808.0, 18446744073709551615.0,
                   18446744073709551616.0, 1e20, 999999999999999868928.0, -1e20, -9.3e18, 1e21}) {
    MetricValue m = NewMetricValue("m", "gauge", "", 0);
    m.Value = v;
    m.Timestamp = 1700000000;
    std::string json = MetricValueToJson(m);
    auto back = reader.Parse(json);
    ASSERT_TRUE(back.ok()) << json << ": " << back.error().text;
    // Exact equality: the printed digits read back to the same double.
    EXPECT_EQ(back->Value, v) << json;
    if (array.size() > 1) array += ",";
    array += json;
    want.push_back(m);
  }
  auto all = reader.ParseArray(array + "]");
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(*all, want);
  // An integer field still wants an integer: the key is named.
  auto ts = reader.Parse(R"({"Metric":"m","Timestamp":100000000000000000000})");
  ASSERT_FALSE(ts.ok());
  EXPECT_NE(ts.error().text.find("MetricValue.Timestamp"), std::string::npos) << ts.error().text;
}

TEST(MetricValueJson, WrittenFormAndOtherFormsFollowTheSameRules) {
  // The written form is read without a tree; every other form goes through the general rules.
  // Either way: exact key before a case-folded one, the first of repeated keys, null as absent,
  // unknown members of any shape ignored.
  struct Case {
    const char* json;
    MetricValue want;
  } cases[] = {
      {R"({"Metric":"a","Endpoint":"e","Tags":"t=1","Value":1.5,"Timestamp":7,"MetricType":"GAUGE","Frequency":60})",
       {"a", "e", "t=1", 1.5, 7, "GAUGE", 60}},
      {R"({"Metric":"a","Value":2,"x":{"y":[1,{"z":2}]},"n":null,"b":true})", {"a", "", "", 2, 0, "", 0}},
      {R"({"Metric":"a","Metric":"b","Value":1,"Value":2})", {"a", "", "", 1, 0, "", 0}},
      {R"({"metric":"x","Metric":"a","VALUE":3})", {"a", "", "", 3, 0, "", 0}},
      {R"({"Metric":null,"Value":null,"Timestamp":null,"Tags":"t"})", {"", "", "t", 0, 0, "", 0}},
      {R"({"Value":18446744073709551615,"Timestamp":9223372036854775807})",
       {"", "", "", 18446744073709551615.0, INT64_MAX, "", 0}},
      {R"({"Value":-3,"Frequency":-9223372036854775808})", {"", "", "", -3, 0, "", INT64_MIN}},
      {R"({})", {}},
  };
  // In the cases above, "metric":"x" before "Metric":"a" still gives a, the first of two Metric
  // keys wins, and 18446744073709551615 becomes the nearest double while INT64_MIN is a valid
  // Frequency.
  MetricValueReader r;
  for (const auto& c : cases) {
    auto m = r.Parse(c.json);
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.error().text;
    EXPECT_EQ(*m, c.want) << c.json;
  }
  // 2^63 is one past INT64_MAX; 1.0 is refused for an int64 field despite its zero fraction. The
  // offsets count bytes: {"Metric":"a"} is 14 bytes, so the trailing {} starts at 15, and the
  // unclosed string ends the input at 12.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"Timestamp":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field MetricValue.Timestamp of type int64"},
      {R"({"Frequency":1.0})", "json: cannot unmarshal number 1 into field MetricValue.Frequency of type int64"},
      {R"({"Metric":"a","metric":5})", ""},  // the exact key wins: no error
      {R"({"metric":5,"Metric":"a","Tags":1})",
       "json: cannot unmarshal number into field MetricValue.Tags of type string"},
      {R"({"Metric":"a"} {})", "The document root must not be followed by other values. at offset 15"},
      {R"({"Metric":"a)", "Missing a closing quotation mark in string. at offset 12"},
      {"[]", "json: cannot unmarshal non-object into Go value of type MetricValue"},
  };
  for (const auto& b : bad) {
    auto m = r.Parse(b.json);
    // An empty expected text marks a case that must parse: the wrongly typed case-folded key is
    // ignored because the exact one is present.
    if (!*b.error) {
      EXPECT_TRUE(m.ok()) << b.json;
      continue;
    }
    ASSERT_FALSE(m.ok()) << b.json;
    EXPECT_EQ(m.error().text, b.error) << b.json;
  }
}

// The spool reader refuses a line whose text decodes to a lone surrogate, in its ASCII fast path
// and in the general one; of duplicate keys the own spelling, else the first, counts.
TEST(MetricValueJson, LoneSurrogatesAndDuplicateKeys) {
  MetricValueReader reader;
  EXPECT_FALSE(reader.Parse(R"({"Metric":"m","Tags":"\udcfe"})").ok());
  EXPECT_FALSE(reader.Parse("{\"Metric\":\"m\xc3\xa9\",\"Tags\":\"\\udcfe\"}").ok());
  EXPECT_FALSE(reader.ParseArray(R"([{"Metric":"m","Tags":"\udc00"}])").ok());
  // The exact spelling wins in either order; among case-folded keys only, the first wins, and a
  // later one of the wrong type is ignored.
  struct Case {
    const char* json;
    const char* metric;
  } cases[] = {{R"({"Metric":"a","metric":"b"})", "a"},
               {R"({"metric":"b","Metric":"a"})", "a"},
               {R"({"metric":"a","METRIC":"b"})", "a"},
               {R"({"metric":"a","METRIC":5})", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = reader.Parse(c.json);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m->Metric, c.metric);
  }
}
