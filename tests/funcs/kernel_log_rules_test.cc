// Kernel-log rules: the expression dialect, the first rule in list order, the limits of a match,
// and the rule list that the rule task replaces.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "funcs/kernel_log_rules.h"
#include "kernel_log_test_util.h"

namespace {

using klogtest::Rules;

TEST(KernelLogMatch, Dialect) {
  auto rules = Rules({
      {"(", "bad"},                                   // does not compile: skipped
      {"(?P<dev>sd[a-z]\\d) failed", "named"},       // RE2 spelling of a named group
      {"(?<=oom-)kill", "lookbehind"},                // look-around
      {"(\\w+) again \\1", "backref"},               // back-reference
      {"^\\d+ only ascii digits$", "ascii"},
      {"caf.!", "utf8"},                              // . is one character, not one byte
  });
  EXPECT_FALSE(rules->usable(0));
  EXPECT_TRUE(rules->usable(1));
  struct Case {
    std::string message;
    std::string short_name;  // "" = no match
  };
  const Case kCases[] = {
      {"disk sdb1 failed hard", "named"},
      {"oom-kill: process 1", "lookbehind"},
      {"kill alone", ""},
      {"boom again boom", "backref"},
      {"123 only ascii digits", "ascii"},
      {"\xd9\xa3 only ascii digits", ""},  // ARABIC-INDIC DIGIT THREE is not \d
      {"caf\xc3\xa9!", "utf8"},
      {"invalid \xff\xfe utf-8 caf\xc3\xa9!", "utf8"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const KlogConf* r = errorKeywordMatch(*rules, c.message);
    EXPECT_EQ(r ? r->ShortName : "", c.short_name);
  }
}

TEST(KernelLogMatch, TheInterpreterAndTheJitAgreeOnInvalidUtf8) {
  // Rules that look at the end of the message, tried on messages that end in invalid bytes;
  // a short list runs in the interpreter, a long one through the JIT.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"^\\w*$", "dollar"}, {"abc\\z", "z"}, {"c.$", "one char"}, {"abc$", "abc-end"}};
  const std::string kMessages[] = {"abc\xff", "abc\xc3", "abc\xe2\x82", "\xff", "abc\xed\xa0\x80",
                                   "abc", "caf\xc3\xa9"};
  for (const auto& m : kMessages) {
    SCOPED_TRACE(testing::PrintToString(m));
    for (const auto& r : rules) {
      SCOPED_TRACE(r.first);
      auto short_list = Rules({r});
      std::vector<std::pair<std::string, std::string>> padded(kKlogJitMinRules - 1,
                                                              {"never-here", "pad"});
      padded.push_back(r);
      auto jit_list = Rules(padded);
      const KlogConf* a = errorKeywordMatch(*short_list, m);
      const KlogConf* b = errorKeywordMatch(*jit_list, m);
      EXPECT_EQ(a != nullptr, b != nullptr);
    }
  }
  // The invalid byte reads as one character (U+FFFD): "c.$" matches "abc\xff".
  EXPECT_NE(errorKeywordMatch(*Rules({{"c.$", "x"}}), "abc\xff"), nullptr);
  EXPECT_EQ(errorKeywordMatch(*Rules({{"abc\\z", "x"}}), "abc\xff"), nullptr);
}

TEST(KernelLogMatch, FirstRuleInListOrderWins) {
  auto rules = Rules({{"EXT4", "a"}, {"EXT4-fs error", "b"}});
  const KlogConf* r = errorKeywordMatch(*rules, "EXT4-fs error (device sda1)");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ShortName, "a");
}

TEST(KernelLogMatch, ACatastrophicExpressionStopsAtItsLimitAndTheOthersStillMatch) {
  // A short list (interpreter) and a long one (JIT-compiled).
  std::vector<std::pair<std::string, std::string>> list = {
      {"(a+)+$", "cata"}, {"(x|xx)+y", "cata2"}, {"Out of memory", "oom"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(list.size());
    auto rules = Rules(list);
    const std::string line =
        std::string(50000, 'a') + "b " + std::string(30, 'x') + " Out of memory";
    for (int i = 0; i < 3; ++i) {
      const KlogConf* r = errorKeywordMatch(*rules, line);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ShortName, "oom");
    }
    // The same rule still matches where it can.
    const KlogConf* r = errorKeywordMatch(*rules, "aaaa");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ShortName, "cata");
    while (list.size() < kKlogJitMinRules) list.push_back({"never matches here", "pad"});
  }
}

TEST(KernelLogRules, EmptyAnswerKeepsTheListAndAnEqualListKeepsItsCompiledForm) {
  KlogConfCache cache;
  EXPECT_EQ(cache.items(), nullptr);
  EXPECT_EQ(cache.UpdateKlogConfCache({}, "s0"), 0u);
  EXPECT_EQ(cache.items(), nullptr);
  std::vector<KlogConf> one = {{1, "oom", "Out of memory", "oom"}};
  EXPECT_EQ(cache.UpdateKlogConfCache(one, "s1"), 1u);
  auto first = cache.items();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.UpdateKlogConfCache({}, "s2"), 0u);
  EXPECT_EQ(cache.items(), first);
  EXPECT_EQ(cache.UpdateKlogConfCache(one, "s3"), 1u);
  EXPECT_EQ(cache.items(), first);
  std::vector<KlogConf> two = {{1, "oom", "Out of memory", "oom"}, {2, "EXT4", "", "ext4"}};
  EXPECT_EQ(cache.UpdateKlogConfCache(two, "s4"), 2u);
  ASSERT_NE(cache.items(), first);
  EXPECT_EQ(cache.items()->items(), two);
  EXPECT_EQ(first->items(), one);  // a reader's list stays whole
}

}  // namespace
