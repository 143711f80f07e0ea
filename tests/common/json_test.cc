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
  jsonr::Parser p;
  ASSERT_TRUE(p.Parse(R"({"METRIC":"x","Metric":"y","n":1.5,"i":7,"s":"7","f":1.0,"d":2,"d":3})").ok());
  const jsonr::Value& o = p.root();
  const jsonr::Value* e = jsonr::Find(o, "Metric");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsonr::View(*e), "y");
  ASSERT_TRUE(jsonr::Find(o, "metric"));
  EXPECT_EQ(jsonr::View(*jsonr::Find(o, "metric")), "x");  // the first folded match
  EXPECT_FALSE(jsonr::Find(o, "absent"));

  int64_t i = 0;
  EXPECT_TRUE(jsonr::ReadInt(*jsonr::Find(o, "i"), "i", i).ok());
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(jsonr::ReadInt(*jsonr::Find(o, "n"), "n", i).ok());
  EXPECT_FALSE(jsonr::ReadInt(*jsonr::Find(o, "s"), "s", i).ok());
  auto st = jsonr::ReadInt(*jsonr::Find(o, "f"), "sec.f", i);  // 1.0 is not an integer
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number 1 into field sec.f of type int64");
  EXPECT_TRUE(jsonr::ReadMember(o, "d", "d", i).ok());  // a repeated key: the first one
  EXPECT_EQ(i, 2);
  double d = 0;
  EXPECT_TRUE(jsonr::ReadDouble(*jsonr::Find(o, "i"), "i", d).ok());
  EXPECT_EQ(d, 7);
  std::string s;
  st = jsonr::ReadMember(o, "n", "sec.n", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number into field sec.n of type string");
}

TEST(JsonRead, BigIntegerLiteralsAreReadAsDoubles) {
  jsonr::Parser parser;
  ASSERT_TRUE(parser.Parse(R"({"v":100000000000000000000,"u":18446744073709551615})").ok());
  const jsonr::Value& o = parser.root();
  double v = 0;
  ASSERT_TRUE(jsonr::ReadMember(o, "v", "v", v).ok());
  EXPECT_EQ(v, 1e20);
  int64_t i = 0;
  auto st = jsonr::ReadMember(o, "v", "sec.v", i);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "json: cannot unmarshal number 100000000000000000000 into field sec.v of type int64");
  st = jsonr::ReadMember(o, "u", "sec.u", i);  // fits uint64 only
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "json: cannot unmarshal number 18446744073709551615 into field sec.u of type int64");
  ASSERT_TRUE(parser.Parse(R"([-9223372036854775809, 1e30, -9223372036854775808])").ok());
  EXPECT_EQ(parser.root()[0].GetDouble(), -9223372036854775809.0);
  EXPECT_EQ(parser.root()[1].GetDouble(), 1e30);
  EXPECT_TRUE(parser.root()[2].IsInt64());
}

TEST(JsonRead, ParsesWholeTextsStrictly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"v":1e999})", false},                // beyond double
      {R"({"v":01})", false},                   // a leading zero
      {"{} x", false},                          // bytes after the value
      {std::string("{}\0x", 4), false},         // a NUL ends nothing
      {std::string("{}\0", 3), false},
      {"\"\xff\"", false},                      // invalid UTF-8
      {"\"\xc0\xaf\"", false},                  // overlong
      {"\"\xed\xa0\x80\"", false},              // a surrogate
      {"\"\\ud800\"", false},                   // a lone escaped surrogate
      {"\"\xe4\xb8\xad\\u00e9\\ud83d\\ude00\"", true},
      {" {\"a\":[1,2,{\"b\":null}]} \n", true},
      {"", false},
      {"[1,]", false},
  };
  jsonr::Parser p;
  for (const auto& c : cases) {
    auto st = p.Parse(c.text);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (!st.ok()) {
      EXPECT_NE(st.error().text.find(" at offset "), std::string::npos) << st.error().text;
      EXPECT_TRUE(p.root().IsNull());  // nothing of an earlier tree is left
    }
  }
  // Doubles are correctly rounded, also where a fast reading would be one unit off.
  ASSERT_TRUE(p.Parse("[0.1, 2.2250738585072011e-308, 9007199254740993, 1.7976931348623157e308, "
                      "0.30000000000000004, 4.9406564584124654e-324]").ok());
  EXPECT_EQ(p.root()[0].GetDouble(), 0.1);
  EXPECT_EQ(p.root()[1].GetDouble(), 2.2250738585072011e-308);
  EXPECT_EQ(p.root()[2].GetUint64(), 9007199254740993u);
  EXPECT_EQ(p.root()[3].GetDouble(), 1.7976931348623157e308);
  EXPECT_EQ(p.root()[4].GetDouble(), 0.30000000000000004);
  EXPECT_EQ(p.root()[5].GetDouble(), 4.9406564584124654e-324);
  // Zero with any exponent is zero; below the smallest double is zero; beyond the largest fails.
  ASSERT_TRUE(p.Parse("[0E57, -0e100, 0e-50, 0.0e300, 1e-400, -2.5e-999, 0.1e309]").ok());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.root()[i].GetDouble(), 0) << i;
  EXPECT_TRUE(std::signbit(p.root()[5].GetDouble()));
  EXPECT_EQ(p.root()[6].GetDouble(), 1e308);
  auto big = p.Parse("[1, 9.9e308]");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text, "Number too big to be stored in double. at offset 4");
}

TEST(JsonRead, DeepNestingIsRefusedWithoutRecursion) {
  jsonr::Parser p;
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(p.Parse(nested(jsonr::kMaxDepth, '[', ']')).ok());
  auto st = p.Parse(nested(jsonr::kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("nesting too deep"), std::string::npos) << st.error().text;
  // Far deeper than any stack would take, open or closed, arrays or objects.
  EXPECT_FALSE(p.Parse(nested(4'000'000, '[', ']')).ok());
  EXPECT_FALSE(p.Parse(std::string(4'000'000, '[')).ok());
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(p.Parse(objects).ok());
  EXPECT_TRUE(p.Parse("[[[1]]]").ok());  // the parser is whole again
  EXPECT_EQ(p.root()[0][0][0].GetInt(), 1);
}

TEST(JsonRead, ParserMemoryIsGivenBackAndReused) {
  jsonr::Parser p;
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
  big += "]";
  ASSERT_TRUE(p.Parse(big).ok());
  EXPECT_EQ(p.root().Size(), 100000u);
  p.Clear();
  EXPECT_TRUE(p.root().IsNull());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.Parse(R"({"Metric":"a.b.c","Value":1.5})").ok());
    EXPECT_EQ(jsonr::View(p.root()["Metric"]), "a.b.c");
  }
}

// Text from outside made UTF-8 (exposition labels) and the reader's own UTF-8 rule: a string
// that decodes to a lone surrogate is refused, a pair that makes one character is not.
TEST(JsonText, Utf8RepairAndSurrogates) {
  struct Case {
    std::string in, want;
  } repairs[] = {{"plain", "plain"},
                 {"caf\xc3\xa9", "caf\xc3\xa9"},
                 {"caf\xe9", "caf\xef\xbf\xbd"},
                 {"\xed\xb3\xbe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                 {"\xf0\x9f\x98\x80\xff", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
                 {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}};
  for (const auto& c : repairs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.want);
  }
  jsonr::Parser p;
  EXPECT_FALSE(p.Parse(R"(["\udcfe"])").ok());
  EXPECT_FALSE(p.Parse(R"({"\udc00":1})").ok());
  EXPECT_FALSE(p.Parse(R"(["\ud800"])").ok());
  ASSERT_TRUE(p.Parse(R"(["\ud83d\ude00\u00e9"])").ok());
  EXPECT_EQ(jsonr::View(p.root()[0]), "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(JsonText, CountObjectsAhead) {
  struct Case {
    std::string rest;
    size_t min_bytes, want;
  } cases[] = {{R"(,{"a":1},{"b":"}{"},[{}],3]})", 1, 2},
               {R"(,{},{"metric":"a","endpoint":"e"},{"x":{"y":{}}}])", 29, 1},
               {R"(]{"a":1})", 1, 0},
               {R"(,{"s":"\"}"},{})", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(jsonr::CountObjectsAhead(c.rest, c.min_bytes), c.want);
  }
}
