#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"
#include "common/json_read.h"

TEST(JsonWriter, EscapesAndRepairsStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"中文", "\"中文\""},
      {"bad\xff\xfe end", "\"bad\xef\xbf\xbd\xef\xbf\xbd end\""},
      {"cut\xe4\xb8", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NestsWithCommasInWriteOrder) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("b");
  w.Int(-3);
  w.Key("a");
  w.BeginArray();
  w.Double(0.5);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("c");
  EXPECT_FALSE(w.Double(std::nan("")));
  w.EndObject();
  EXPECT_EQ(out, R"({"b":-3,"a":[0.5,false,null,{}],"c":null})");
}

TEST(JsonRead, FindsExactKeyBeforeFoldedAndTellsTypesApart) {
  simdjson::dom::parser p;
  simdjson::dom::object o = p.parse(std::string(R"({"METRIC":"x","Metric":"y","n":1.5,"i":7,"s":"7"})")).get_object();
  auto e = jsonr::Find(o, "Metric");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string_view(e->get_string()), "y");
  ASSERT_TRUE(jsonr::Find(o, "metric"));
  EXPECT_FALSE(jsonr::Find(o, "absent"));

  int64_t i = 0;
  EXPECT_TRUE(jsonr::ReadInt(*jsonr::Find(o, "i"), "i", i).ok());
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(jsonr::ReadInt(*jsonr::Find(o, "n"), "n", i).ok());
  EXPECT_FALSE(jsonr::ReadInt(*jsonr::Find(o, "s"), "s", i).ok());
  double d = 0;
  EXPECT_TRUE(jsonr::ReadDouble(*jsonr::Find(o, "i"), "i", d).ok());
  EXPECT_EQ(d, 7);
}

TEST(JsonRead, BigIntegerLiteralsAreReadAsDoubles) {
  EXPECT_EQ(jsonr::WidenBigIntegers(R"({"a":1,"b":-9223372036854775808,"c":18446744073709551615})"),
            std::nullopt);
  EXPECT_EQ(jsonr::WidenBigIntegers(R"({"a":18446744073709551616,"b":[-9223372036854775809,1e30]})"),
            R"({"a":18446744073709551616.0,"b":[-9223372036854775809.0,1e30]})");
  // Digits inside strings, escaped quotes included, are left alone.
  EXPECT_EQ(jsonr::WidenBigIntegers(R"({"s":"x\"99999999999999999999","n":99999999999999999999})"),
            R"({"s":"x\"99999999999999999999","n":99999999999999999999.0})");

  simdjson::dom::parser parser;
  simdjson::dom::element e;
  ASSERT_EQ(jsonr::Parse(parser, R"({"v":100000000000000000000})", e), simdjson::SUCCESS);
  double v = 0;
  ASSERT_TRUE(jsonr::ReadMember(e.get_object().value(), "v", "v", v).ok());
  EXPECT_EQ(v, 1e20);
  int64_t i = 0;
  auto st = jsonr::ReadMember(e.get_object().value(), "v", "sec.v", i);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("sec.v"), std::string::npos);
  // Other faults stay faults.
  EXPECT_NE(jsonr::Parse(parser, R"({"v":1e999})", e), simdjson::SUCCESS);
  EXPECT_NE(jsonr::Parse(parser, R"({"v":01})", e), simdjson::SUCCESS);
}
