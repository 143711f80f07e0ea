#include "funcs/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(NewMetricValue, RoundsToOneDecimalAsPrintfDoes) {
  struct Case {
    double in, want;
  } cases[] = {{12.34, 12.3}, {0.25, 0.2}, {1.25, 1.2}, {0.35, 0.3}, {99.95, 100}, {-0.05, -0.1}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(NewMetricValue("m", "gauge", std::vector<std::string>{}, c.in).Value, c.want) << c.in;
  EXPECT_TRUE(std::isnan(NewMetricValue("m", "gauge", std::vector<std::string>{}, std::nan("")).Value));
}

TEST(NewMetricValue, JoinsTags) {
  auto m = NewMetricValue("sys.host.cpu.usage", "gauge", std::vector<std::string>{"a=1", "b=2"}, 1);
  EXPECT_EQ(m.Tags, "a=1,b=2");
  EXPECT_EQ(m.Metric, "sys.host.cpu.usage");
  EXPECT_EQ(m.MetricType, "gauge");
  EXPECT_EQ(m.Endpoint, "");
  EXPECT_EQ(m.Timestamp, 0);
  EXPECT_EQ(NewMetricValue("m", "gauge", std::vector<std::string>{}, 1).Tags, "");
}

TEST(MetricValueJson, WritesDeclaredOrderAndOmitsEmptyFields) {
  MetricValue m{"sys.host.cpu.usage", "10.0.0.1", "cpu=all", 12.5, 1700000000, "gauge", 60};
  EXPECT_EQ(MetricValueToJson(m),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=all","Value":12.5,)"
            R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  MetricValue zero{"m", "", "", 0, 0, "", 0};
  EXPECT_EQ(MetricValueToJson(zero), R"({"Metric":"m"})");
  MetricValue inf{"m", "", "", INFINITY, 0, "", 0};
  EXPECT_EQ(MetricValueToJson(inf), "");
  MetricValue tiny{"a<b", "", "", 1e-7, 0, "", 0};
  EXPECT_EQ(MetricValueToJson(tiny), R"({"Metric":"a\u003cb","Value":1e-7})");
}

TEST(MetricValueJson, ReadsBackAndTellsTypesApart) {
  MetricValue m{"sys.host.mem", "10.0.0.1", "a=1", 0.1, 17, "gauge", 60};
  auto back = ParseMetricValueJson(MetricValueToJson(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  auto lower = ParseMetricValueJson(R"({"metric":"m","value":1.5,"extra":[1]})");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->Metric, "m");
  EXPECT_EQ(lower->Value, 1.5);
  EXPECT_EQ(ParseMetricValueJson(R"({"Metric":"m"})")->Value, 0);

  for (const char* bad : {R"({"Metric":1})", R"({"Timestamp":1.5})", R"({"Value":"1"})", "[1]", R"({"Metric":"m")"}) {
    EXPECT_FALSE(ParseMetricValueJson(bad).ok()) << bad;
  }
  MetricValueReader r;
  auto arr = r.ParseArray(R"([{"Metric":"a","Value":1},{"Metric":"b"}])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->size(), 2u);
  EXPECT_FALSE(r.ParseArray(R"([{"Metric":"a"},{"Value":"x"}])").ok());
}

TEST(MetricValueJson, EveryValueTheWriterPrintsReadsBack) {
  // Integral values from 2^63 to 1e21 are written as plain digits, beyond the integer range.
  MetricValueReader reader;
  std::string array = "[";
  std::vector<MetricValue> want;
  for (double v : {9223372036854775807.0, 9223372036854775808.0, 18446744073709551615.0,
                   18446744073709551616.0, 1e20, 999999999999999868928.0, -1e20, -9.3e18, 1e21}) {
    MetricValue m = NewMetricValue("m", "gauge", "", 0);
    m.Value = v;
    m.Timestamp = 1700000000;
    std::string json = MetricValueToJson(m);
    auto back = reader.Parse(json);
    ASSERT_TRUE(back.ok()) << json << ": " << back.error().text;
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
