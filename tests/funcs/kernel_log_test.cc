// The kernel-log watcher: line parsing, rule matching with its limits, the collector's samples,
// the rule list, the record file and the offset rule, and the watcher over a temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "common/file/file.h"
#include "funcs/gauges.h"
#include "funcs/kernel_log.h"
#include "funcs/kernel_log_line.h"
#include "funcs/kernel_log_rules.h"
#include "funcs/kernel_log_watcher.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<const KlogRules> Rules(std::vector<std::pair<std::string, std::string>> rules) {
  std::vector<KlogConf> items;
  int64_t id = 1;
  for (auto& [name, short_name] : rules) {
    items.push_back(KlogConf{.Id = id++, .Name = name, .Content = "", .ShortName = short_name});
  }
  return KlogRules::Compile(std::move(items));
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string Kernel(const std::string& words, int n = 0) {
  return "Mar 13 10:15:" + std::to_string(10 + n % 50) + " web01 kernel: [" +
         std::to_string(100 + n) + ".5] " + words;
}

// A kernel line of the day before Kernel's lines.
std::string OldKernel(const std::string& words, int n = 0) {
  return "Mar 12 09:00:" + std::to_string(10 + n % 50) + " web01 kernel: [" +
         std::to_string(100 + n) + ".5] " + words;
}

// The agent log of this test binary, in a temporary directory.
size_t LogCount(const std::string& text) {
  static TempDir dir;
  static const bool logging = [] {
    EXPECT_TRUE(TryInitLogger(dir.path(), "agent", ".log", 50, "DEBUG").ok());
    return true;
  }();
  (void)logging;
  FlushLogs(std::chrono::seconds(5));
  auto all = ToString(LoggerCurrentFile());
  size_t n = 0;
  if (!all) return 0;
  for (size_t p = all->find(text); p != std::string::npos; p = all->find(text, p + 1)) ++n;
  return n;
}

TEST(KernelLogParse, Lines) {
  struct Case {
    const char* name;
    std::string line;
    bool kernel;
    std::string message;
  };
  const Case kCases[] = {
      {"padded day with machine time", "Mar  3 10:15:01 web01 kernel: [771.5] EXT4-fs error", true,
       "EXT4-fs error"},
      {"two-digit day without machine time", "Mar 13 10:15:01 web01 kernel: EXT4-fs error", true,
       "EXT4-fs error"},
      {"message keeps its blanks", "Mar 13 10:15:01 h kernel: a  b (device sda1)", true,
       "a  b (device sda1)"},
      // Only the time-stamp prefix goes: words of the message that hold [digits.digits] stay.
      {"bracketed numbers in the first word", "Mar 13 10:15:01 h kernel: usb[1.0]: reset", true,
       "usb[1.0]: reset"},
      {"bracketed numbers inside a longer field", "Mar 13 10:15:01 h kernel: x[12.5]y msg",
       true, "x[12.5]y msg"},
      {"padded machine time", "Mar 13 10:15:01 h kernel: [    1.234567] usb 1-1: new", true,
       "usb 1-1: new"},
      {"machine time, then bracketed numbers", "Mar 13 10:15:01 h kernel: [9.5] usb[1.0]: x",
       true, "usb[1.0]: x"},
      {"machine time as the last field", "Mar 13 10:15:01 h kernel: [12.5]", true, ""},
      {"not a machine time", "Mar 13 10:15:01 h kernel: [12.] msg", true, "[12.] msg"},
      {"tag without colon", "Mar 13 10:15:01 h kernel x", true, "x"},
      {"lower-case month, one-digit hour", "mar 13 1:15:01 h kernel: x", true, "x"},
      {"fractional seconds", "Mar 13 10:15:01.250 h kernel: x", true, "x"},
      {"another program", "Mar 13 10:15:01 web01 sshd[123]: kernel: EXT4-fs error", false, ""},
      {"five fields", "Mar 13 10:15:01 web01 kernel:", false, ""},
      {"padded day, no message field", "Mar  3 10:15:01 web01 kernel:", false, ""},
      {"kernel tag with a suffix", "Mar 13 10:15:01 h kernel2: x", false, ""},
      {"unknown month", "Foo 13 10:15:01 h kernel: x", false, ""},
      {"day 32", "Mar 32 10:15:01 h kernel: x", false, ""},
      {"April 31", "Apr 31 10:15:01 h kernel: x", false, ""},
      {"one-digit minutes", "Mar 13 10:5:01 h kernel: x", false, ""},
      {"hour 24", "Mar 13 24:15:01 h kernel: x", false, ""},
      {"extra text after the time", "Mar 13 10:15:01x h kernel: x", false, ""},
      {"two blanks later on", "Mar 13 10:15:01 h  kernel: x", false, ""},
      {"empty line", "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto info = analysisKlogString(c.line);
    ASSERT_EQ(info.has_value(), c.kernel);
    if (!info) continue;
    EXPECT_EQ(info->message, c.message);
    EXPECT_EQ(info->facility, "kernel");
    EXPECT_TRUE(info->machineTime.empty());
  }
}

// Sets TZ for the test's life (the process's own environment only).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(KernelLogParse, TimeIsLocalTimeWithItsOwnOffsetAndAYearThatIsNotAhead) {
  // Central Europe: +1 in winter, +2 in summer (also without the zone database).
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr int64_t kDec1st2025 = 1764547200;  // 2025-12-01 00:00 UTC
  constexpr int64_t kMar10th2024 = 1710028800;  // 2024-03-10 00:00 UTC
  constexpr int64_t kJan2nd2025 = 1735776000;   // 2025-01-02 00:00 UTC
  struct Case {
    const char* name;
    const char *month, *day, *clock;
    int64_t now;
    int64_t want;  // 0: refused
  } kCases[] = {
      // A summer line read in winter keeps its summer offset (+2), not today's (+1).
      {"summer line, read in winter", "Jul", "1", "12:00:00", kDec1st2025, 1751364000},
      {"winter line, read in winter", "Nov", "30", "23:00:00", kDec1st2025, 1764540000},
      {"February 29 of a leap year", "Feb", "29", "10:00:00", kMar10th2024, 1709197200},
      {"February 29 of a common year", "Feb", "29", "10:00:00", kDec1st2025, 0},
      {"April 31", "Apr", "31", "10:00:00", kDec1st2025, 0},
      // Read on January 2: December 31 is last year's.
      {"new year's eve, read on January 2", "Dec", "31", "23:59:59", kJan2nd2025, 1735685999},
      {"a few hours ahead stays this year", "Jan", "2", "10:00:00", kJan2nd2025, 1735808400},
      {"day with a suffix", "Mar", "03x", "10:15:01", kDec1st2025, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = formatTime(c.month, c.day, c.clock, c.now);
    if (c.want == 0) {
      EXPECT_FALSE(t.ok());
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ(*t, c.want);
  }
  // The line parser refuses what formatTime refuses (this year or the last one is common).
  EXPECT_FALSE(analysisKlogString("Apr 31 10:15:01 h kernel: x"));
  EXPECT_EQ(SyslogLineTime("Mar  3 10:15:01 web01 sshd[1]: x"),
            formatTime("Mar", "3", "10:15:01").value());
  EXPECT_FALSE(SyslogLineTime("garbage"));
}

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
  EXPECT_EQ(alarm.Size(), 0);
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

TEST(KernelLogRecord, AtomicReplaceWithMode0644) {
  TempDir dir;
  const std::string rec = dir / "kernel.record";
  mode_t old = ::umask(0);
  ASSERT_TRUE(readOrWriteData(rec, kRecordWrite, "line one").ok());
  ASSERT_TRUE(readOrWriteData(rec, kRecordWrite, "line two").ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto text = readOrWriteData(rec, kRecordRead);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "line two");
  EXPECT_FALSE(IsExist(rec + ".tmp"));
  auto bad = readOrWriteData(rec, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "bad option");
  EXPECT_FALSE(readOrWriteData(dir / "none", kRecordRead).ok());
  EXPECT_FALSE(readOrWriteData(dir / "no/such/dir", kRecordWrite, "x").ok());
  EXPECT_EQ(KernelRecordPath("/var/agent/log"), "/var/agent/log/kernel.record");
  EXPECT_EQ(KernelRecordPath(""), "log/kernel.record");
}

// A watcher on a temporary messages file with its own rules, hits and gate.
class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : rules_(Rules({{"EXT4-fs error", "ext4"}, {"EXT4", "ext4-any"}, {"oom", "oom"}})) {}

  KlogWatchOptions Options() {
    KlogWatchOptions o;
    o.messages = messages_;
    o.record = record_;
    o.rules = [this] { return rules_; };
    o.alarm = &alarm_;
    o.gate = &gate_;
    return o;
  }
  // Runs a watcher until the record holds want (or a limit passes), then stops it.
  struct Running {
    explicit Running(KlogWatchOptions o) : w(std::move(o)) {
      t = std::jthread([this](std::stop_token st) { status = w.Run(st); });
    }
    KlogWatcher w;
    Status status;
    std::jthread t;
  };
  std::string Record() {
    auto r = ToString(record_);
    return r ? *r : std::string("<none>");
  }
  bool RecordIs(const std::string& want) {
    return WaitUntil([&] { return Record() == want; }, 10s);
  }
  std::map<std::string, int64_t> Hits() { return alarm_.Take(); }

  TempDir dir_;
  const std::string messages_ = dir_ / "messages";
  const std::string record_ = dir_ / "kernel.record";
  std::shared_ptr<const KlogRules> rules_;
  kernelLogAlarm alarm_;
  KlogGate gate_;
};

TEST_F(WatcherTest, OffsetRuleAtTheFirstOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the file at the start
    std::string record;              // "<none>": no record file
    int64_t offset;
  };
  const Case kCases[] = {
      {"record found", {"a", "b", "c", "d"}, "b", 2},
      {"record occurs twice: the first decides", {"k", "x", "k", "y"}, "k", 1},
      {"record not found", {"a", "b", "c"}, "zzz", 3},
      {"record not found, one line", {"a"}, "zzz", 0},
      {"no record file", {"a", "b"}, "<none>", 2},
      {"no record file, one line", {"a"}, "<none>", 1},
      {"empty record finds the first empty line", {"a", "", "b", ""}, "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    std::ofstream(messages_, std::ios::trunc) << text;
    std::remove(record_.c_str());
    if (c.record != "<none>") std::ofstream(record_, std::ios::trunc) << c.record;
    KlogWatcher w(Options());
    w.Opened(FileFollower::Open::kExisting);
    EXPECT_EQ(w.offset(), c.offset);
    w.Opened(FileFollower::Open::kNew);
    EXPECT_EQ(w.offset(), 0);
  }
}

TEST_F(WatcherTest, HandlesOnlyNewKernelLinesAndCreditsTheFirstRule) {
  // Lines already in the file at the first start without a record are skipped.
  Append(messages_, Kernel("EXT4-fs error old", 1) + "\n" + Kernel("oom old", 2) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 2; }, 10s));
  const std::string other = "Mar 13 10:15:01 web01 sshd[123]: oom EXT4-fs error";
  Append(messages_, other + "\n" + Kernel("EXT4-fs error (device sda1)", 3) + "\n" +
                        Kernel("EXT4-fs error (device sdb1)", 4) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("EXT4-fs error (device sdb1)", 4)));
  // Another program's line changes neither the hits nor the record.
  Append(messages_, other + "\n");
  Append(messages_, Kernel("plain kernel line", 5) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("plain kernel line", 5)));
  // Both lines matched "EXT4-fs error" and "EXT4": only the first rule is credited.
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 2}}));
}

TEST_F(WatcherTest, ALineWrittenInTwoPiecesIsOneLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  const std::string line = Kernel("oom killed process 7", 1);
  Append(messages_, line.substr(0, 20));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Record(), "<none>");
  Append(messages_, line.substr(20) + "\n");
  ASSERT_TRUE(RecordIs(line));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
}

TEST_F(WatcherTest, RestartAfterTenNewLinesHandlesExactlyThoseTen) {
  Append(messages_, Kernel("boot", 0) + "\n");
  {
    Running r(Options());
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
    Append(messages_, Kernel("oom first", 1) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom first", 1)));
  }
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
  // While the agent is down, ten kernel lines arrive.
  for (int i = 0; i < 10; ++i) Append(messages_, Kernel("oom again", 10 + i) + "\n");
  Running r(Options());
  ASSERT_TRUE(RecordIs(Kernel("oom again", 19)));
  EXPECT_EQ(r.w.offset(), 2);
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 10}}));
}

TEST_F(WatcherTest, RotationSeenWhileRunningHandlesTheNewFileFromItsFirstLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  // Rename: three lines reach the new file before the watcher opens it.
  ASSERT_EQ(std::rename(messages_.c_str(), (messages_ + ".1").c_str()), 0);
  std::ofstream(dir_ / "new") << Kernel("oom r1", 1) << "\n"
                              << Kernel("oom r2", 2) << "\n"
                              << Kernel("oom r3", 3) << "\n";
  ASSERT_EQ(std::rename((dir_ / "new").c_str(), messages_.c_str()), 0);
  ASSERT_TRUE(RecordIs(Kernel("oom r3", 3)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 3}}));
  // Delete and re-create.
  ASSERT_EQ(std::remove(messages_.c_str()), 0);
  Append(messages_, Kernel("oom d1", 4) + "\n" + Kernel("oom d2", 5) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom d2", 5)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 2}}));
  // Truncation (copy and truncate).
  std::ofstream(messages_, std::ios::trunc) << Kernel("EXT4-fs error t1", 6) << "\n";
  ASSERT_TRUE(RecordIs(Kernel("EXT4-fs error t1", 6)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 1}}));
}

// The followed name is replaced by a file that already holds old lines: a symlink to another
// log, or an old file moved into place. Its lines are history, not hits.
TEST_F(WatcherTest, AReplacingFileWithOldLinesInventsNoHits) {
  for (const bool symlink : {true, false}) {
    SCOPED_TRACE(symlink ? "symlink to another log" : "mv old messages");
    std::remove(messages_.c_str());
    std::remove(record_.c_str());
    Append(messages_, Kernel("boot", 0) + "\n");
    Running r(Options());
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
    Append(messages_, Kernel("oom now", 1) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom now", 1)));
    EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
    const std::string old = dir_ / (symlink ? "other.log" : "messages.old");
    std::remove(old.c_str());
    for (int i = 0; i < 50; ++i) Append(old, OldKernel("oom long ago", i) + "\n");
    const std::string tmp = dir_ / "tmp";
    if (symlink) {
      ASSERT_EQ(::symlink(old.c_str(), tmp.c_str()), 0);
      ASSERT_EQ(std::rename(tmp.c_str(), messages_.c_str()), 0);
    } else {
      ASSERT_EQ(std::rename(old.c_str(), messages_.c_str()), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 50; }, 10s)) << r.w.offset();
    // Lines written after the replacement are handled.
    Append(messages_, Kernel("oom after", 2) + "\n");
    ASSERT_TRUE(RecordIs(Kernel("oom after", 2)));
    EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
    std::remove(old.c_str());
  }
}

// copytruncate while the log is busy: the file is truncated and grows past the old end before
// the watcher looks again. Every new line is handled once, and the truncation is logged.
TEST_F(WatcherTest, TruncateAndRegrowInOneStep) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  Append(messages_, Kernel("oom before", 1) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom before", 1)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
  const size_t truncated0 = LogCount("was truncated, reopening it from its first byte");
  std::string regrown;
  for (int i = 0; i < 20; ++i) regrown += Kernel("oom after copytruncate", 2 + i) + "\n";
  {
    // The watcher waits in its next batch while the file is truncated and written again.
    std::unique_lock hold(gate_.mu);
    Append(messages_, Kernel("EXT4-fs error last before", 2) + "\n");
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::truncate(messages_.c_str(), 0), 0);
    Append(messages_, regrown);
  }
  ASSERT_TRUE(RecordIs(Kernel("oom after copytruncate", 21)));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"EXT4-fs error", 1}, {"oom", 20}}));
  EXPECT_EQ(LogCount("was truncated, reopening it from its first byte"), truncated0 + 1);
}

TEST_F(WatcherTest, AClosedGateStopsTheWatcherBeforeItsNextLine) {
  Append(messages_, Kernel("boot", 0) + "\n");
  Running r(Options());
  ASSERT_TRUE(WaitUntil([&] { return r.w.offset() == 1; }, 10s));
  Append(messages_, Kernel("oom 1", 1) + "\n");
  ASSERT_TRUE(RecordIs(Kernel("oom 1", 1)));
  {
    std::lock_guard lock(gate_.mu);
    gate_.closed = true;
  }
  Append(messages_, Kernel("oom 2", 2) + "\n");
  r.t.join();  // the watcher ends at its next batch
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(Record(), Kernel("oom 1", 1));
  EXPECT_EQ(Hits(), (std::map<std::string, int64_t>{{"oom", 1}}));
}

}  // namespace
