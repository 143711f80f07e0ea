/*
 * Feeds JSON text and files to ParseConfig and TryLoadConfig and checks the outcome. Section and
 * key names match regardless of letter case, and unknown keys are collected in unknown_keys, with
 * a hint when one is near. Wrong types and out-of-range values fail with the key path in the
 * message, and ConfigToJson dumps settings with the token masked. TryLoadConfig sets the
 * process-wide Config() and ConfigFile(), and SetResolvedLocalIp supplies the ip a file leaves
 * out, so that test clears the resolved address at its end. The last two tests compare the README
 * under AGENT_SOURCE_DIR with ConfigToJson's key paths and with ParseConfig's message for an
 * oversized number.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/json_view.h"
#include "support/temp_dir.h"

TEST(ParseConfig, SectionsMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  // "Log" and "TRANSFER" differ in case from the names the fields use, and "unknown" matches no
  // setting, yet the parse succeeds.
  auto cfg = ParseConfig(R"({
    "ip": "10.1.2.3", "unknown": {"x": 1},
    "Log": {"logdir": "L", "LOGPREFIX": "agent", "logsize": 5, "logretention": 10},
    "TRANSFER": {"ns": "/t", "gray": "/g", "enabled": true, "interval": 30, "token": "0123456789"},
    "plugin": {"dir": "/p/"},
    "limit": {"cpu": 0.5, "memory": 200},
    "collector": {"ifaceprefix": ["eth"], "filesys": {"mountPoint": {"blacklist": ["^/run"]}}},
    "package": {"size": 100, "frequency": 10, "queuelen": 0}
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  // cfg holds a pointer to the parsed GlobalConfig, so two dereferences reach it.
  const auto& c = **cfg;
  EXPECT_EQ(c.ip.Get(), "10.1.2.3");
  EXPECT_EQ(c.log.logdir, "L");
  EXPECT_EQ(c.log.logprefix, "agent");
  EXPECT_EQ(c.log.logretention.load(), 10);
  EXPECT_EQ(c.transfer.ns.Get(), "/t");
  EXPECT_EQ(c.transfer.interval.load(), 30);
  EXPECT_TRUE(c.transfer.enabled);
  EXPECT_EQ(c.plugin.dir, "/p/");
  // cpu takes a fraction; memory is a whole number.
  EXPECT_EQ(c.limit.cpu, 0.5);
  EXPECT_EQ(c.limit.memory, 200);
  EXPECT_EQ(c.collector.ifaceprefix, std::vector<std::string>{"eth"});
  EXPECT_EQ(c.collector.filesys_mount_point.blacklist, std::vector<std::string>{"^/run"});
  // Absent and null sections read as empty sections.
  EXPECT_EQ(c.heartbeat.ns, "");
  EXPECT_FALSE(c.resend.enabled);
  EXPECT_EQ(c.resend.maxsize, 1024);  // the spool's bounds have defaults
  EXPECT_EQ(c.resend.minfree, 5);
  EXPECT_EQ(c.resend.replay_spread, 300);  // and the replay's pacing
  EXPECT_EQ(c.resend.replay_pace, 20);
  EXPECT_EQ(c.collector.kernellog_maxhits, 1000);
  EXPECT_EQ(c.zk_session_timeout, 30);
  // "zk.session_timeout" is a single top-level key with a dot in its name, not a member of a zk
  // section, so "zk" can still be a plain string.
  auto timeout = ParseConfig(R"({"zk": "z:1", "zk.session_timeout": 12, "package": {"frequency": 1}})");
  ASSERT_TRUE(timeout.ok()) << timeout.error().text;
  EXPECT_EQ((*timeout)->zk.Get(), "z:1");
  EXPECT_EQ((*timeout)->zk_session_timeout, 12);

  std::string dump = ConfigToJson(c);
  EXPECT_NE(dump.find(R"("plugin":{"dir":"/p/")"), std::string::npos);
  EXPECT_EQ(dump.find("0123456789"), std::string::npos);  // the token never appears
  // The mask stays under the same key, so the dump keeps its shape.
  EXPECT_NE(dump.find(R"("token":"******")"), std::string::npos);
  // The dump keeps a fixed key order, with ip before resend.
  EXPECT_LT(dump.find("\"ip\""), dump.find("\"resend\""));
}

// Keys no setting reads: each named by its path as the file spells it, with the nearest known
// key when one is near; the file still loads.
TEST(ParseConfig, UnknownKeysAreListedWithTheNearestKnownKey) {
  // Hints use the known spelling, such as transfer.interval or mountPoint, while the reported path
  // keeps the file's spelling. An unknown section is reported once rather than key by key. When
  // two keys differ only in case, the second one is reported as ignored. A line feed in a key is
  // printed escaped as \n.
  struct Case {
    const char* name;
    const char* members;  // besides "package": {"frequency": 1}
    std::vector<std::string> want;
  } cases[] = {
      {"one edit away", R"("transfer": {"intervall": 5})",
       {"transfer.intervall: unknown key (did you mean transfer.interval?)"}},
      {"letter case is no typo", R"("Transfer": {"Interval": 5, "TOKEN": "t"}, "LOG": {"logDir": "l"})", {}},
      {"letter case kept in the path, not in the hint", R"("Transfer": {"INTERVALL": 5})",
       {"Transfer.INTERVALL: unknown key (did you mean transfer.interval?)"}},
      {"nested sections", R"("collector": {"filesys": {"mountpoint": {"whitelst": []}}, "kernellog": {"maxhit": 1}})",
       {"collector.filesys.mountpoint.whitelst: unknown key (did you mean collector.filesys.mountPoint.whitelist?)",
        "collector.kernellog.maxhit: unknown key (did you mean collector.kernellog.maxhits?)"}},
      {"a key of an absent section", R"("maxsize": 10, "datadir": "d")",
       {"maxsize: unknown key (did you mean resend.maxsize?)",
        "datadir: unknown key (did you mean resend.datadir?)"}},
      {"an unknown section, named once", R"("transfr": {"interval": 5, "token": "t"})",
       {"transfr: unknown key (did you mean transfer?)"}},
      {"nothing near", R"("colour": "blue", "resend": {"enabled": false, "compress": true})",
       {"colour: unknown key", "resend.compress: unknown key"}},
      {"the same key twice in two spellings",
       R"("transfer": {"interval": 5, "Interval": 6})",
       {"transfer.Interval: ignored, transfer.interval is given more than once (letter case aside)"}},
      {"a line feed in a key", R"("ip\nv6": 1)", {"ip\\nv6: unknown key"}},
      {"a known key in a null section", R"("tls": null, "http": {"enabled": false, "baremetal_ip": ""})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's members are joined with a package frequency of 1 so that nothing else in the
    // file is reported.
    auto cfg = ParseConfig(std::string("{") + c.members + R"(, "package": {"frequency": 1}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text;
    EXPECT_EQ((*cfg)->unknown_keys, c.want);
  }
  // The example configuration and the packaged one use known keys only.
  for (const char* file : {"/etc/cfg.example.json", "/packaging/cfg.json"}) {
    // The paths are joined to AGENT_SOURCE_DIR, so this test reads the source tree at that
    // location.
    std::ifstream f(std::string(AGENT_SOURCE_DIR) + file);
    std::stringstream text;
    text << f.rdbuf();
    auto cfg = ParseConfig(text.str());
    ASSERT_TRUE(cfg.ok()) << file;
    EXPECT_EQ((*cfg)->unknown_keys, std::vector<std::string>{}) << file;
  }
}

TEST(ParseConfig, RejectsWrongTypesAndUnusableValues) {
  // Every json must fail, and its error text must contain want_in_error. The truncated document
  // has "" there, which any text contains, so it checks only that the parse fails.
  struct Case {
    const char* json;
    const char* want_in_error;
  } cases[] = {
      {R"({"package": {"size": "100", "frequency": 10}})", "package.size"},
      {R"({"package": {"frequency": 0}})", "package.frequency"},
      {R"({"package": {"frequency": 10, "queuelen": -1}})", "package.queuelen"},
      {R"({"package": {"frequency": 1.5}})", "package.frequency"},
      {R"({"limit": {"memory": 3000000000}, "package": {"frequency": 1}})", "limit.memory"},
      {R"({"log": [1], "package": {"frequency": 1}})", "log"},
      {R"({"package": {"frequency": 10}, )", ""},
      {R"({"plugin": {"dir": "/"}, "package": {"frequency": 1}})", "plugin.dir"},
      {R"({"plugin": {"dir": "//"}, "package": {"frequency": 1}})", "plugin.dir"},
      // The root in other spellings: the sync would delete entries of "/".
      {R"({"plugin": {"dir": "/."}, "package": {"frequency": 1}})", "plugin.dir"},
      {R"({"plugin": {"dir": "/./"}, "package": {"frequency": 1}})", "plugin.dir"},
      {R"({"plugin": {"dir": "/tmp/.."}, "package": {"frequency": 1}})", "plugin.dir"},
      {R"({"plugin": {"dir": "/no-such-dir/../"}, "package": {"frequency": 1}})", "plugin.dir"},
  };
  // The plugin.dir cases all name the root directory: "/", "//", "/.", "/./", "/tmp/.." and
  // "/no-such-dir/../". The last one resolves to the root even through a component that does not
  // exist.
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.json);
    ASSERT_FALSE(cfg.ok()) << c.json;
    EXPECT_NE(cfg.error().text.find(c.want_in_error), std::string::npos) << cfg.error().text;
  }
  // A null section is accepted like an absent one.
  EXPECT_TRUE(ParseConfig(R"({"log": null, "package": {"frequency": 1}})").ok());
  // A link to the root directory is the root directory.
  TempDir tmp;
  // The link's path text is not "/", yet it resolves to the root, so it must be refused as well.
  ASSERT_EQ(::symlink("/", (tmp / "root").c_str()), 0);
  auto linked = ParseConfig(R"({"plugin": {"dir": ")" + (tmp / "root") + R"(/"}, "package": {"frequency": 1}})");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().text.find("plugin.dir"), std::string::npos);
  // A directory under tmp that does not exist yet is accepted.
  EXPECT_TRUE(ParseConfig(R"({"plugin": {"dir": ")" + (tmp / "plugin/") + R"("}, "package": {"frequency": 1}})").ok());
}

TEST(ParseConfig, DurationBoundsAndSpoolSettingsNameTheirKey) {
  // The duration bounds are inclusive at 86400 s: 86400 loads and 86401 fails. Oversized values
  // such as INT64_MAX or 2^62 must fail with their key named. resend.maxsize accepts 8796093022207
  // but not 2^53. resend.minfree must lie in 0 ≤ x < 100, so 99.5 passes and 100 fails. Splittime
  // and retentiontime must be positive only while resend is enabled.
  struct Case {
    std::string json;  // inside {..., "package": {"frequency": 1}}
    const char* want_in_error;  // "" for a file that loads
  } cases[] = {
      {R"("interval": {"cpu": 9223372036854775807})", "interval.cpu must be at most 86400 seconds"},
      {R"("interval": {"cpu": 86400})", ""},
      {R"("zk.session_timeout": 86401)", "zk.session_timeout must be at most 86400 seconds"},
      {R"("zk.session_timeout": 10)", ""},
      {R"("transfer": {"timeout": 86401})", "transfer.timeout must be at most 86400 seconds"},
      {R"("heartbeat": {"alive_interval": 4611686018427387904})", "heartbeat.alive_interval"},
      {R"("resend": {"retentiontime": 9223372036854775807})", "resend.retentiontime must be at most"},
      {R"("log": {"logretention": 9223372036854776})", "log.logretention must be at most"},
      {R"("log": {"logretention": 0})", ""},
      // Numbers beyond 64 bits are reported with their key, not as a broken file.
      {R"("interval": {"net": 99999999999999999999})", "into field interval.net of type int64"},
      {R"("interval": {"net": -99999999999999999999})", "into field interval.net of type int64"},
      {R"("limit": {"memory": 18446744073709551616})", "limit.memory"},
      // A spool that never closes its files, or deletes them unsent, is refused.
      {R"("resend": {"enabled": true, "splittime": 0, "retentiontime": 60})",
       "resend.splittime must be positive when resend.enabled is true, got 0"},
      {R"("resend": {"enabled": true, "retentiontime": 60})", "resend.splittime must be positive"},
      {R"("resend": {"enabled": true, "splittime": 60, "retentiontime": -5})",
       "resend.retentiontime must be positive when resend.enabled is true, got -5"},
      {R"("resend": {"enabled": false, "splittime": 0})", ""},
      {R"("resend": {"enabled": true, "splittime": 60, "retentiontime": 3600})", ""},
      // The spool's bounds: a size of nothing, or a free share that can never be met.
      {R"("resend": {"maxsize": 0})", "resend.maxsize must be positive"},
      {R"("resend": {"maxsize": -1})", "resend.maxsize must be positive"},
      {R"("resend": {"maxsize": 9007199254740992})", "resend.maxsize must be positive and at most"},
      {R"("resend": {"maxsize": 1.5})", "resend.maxsize"},
      {R"("resend": {"minfree": -0.5})", "resend.minfree must be at least 0 and below 100"},
      {R"("resend": {"minfree": 100})", "resend.minfree must be at least 0 and below 100"},
      {R"("resend": {"minfree": "5"})", "resend.minfree"},
      {R"("resend": {"maxsize": 1, "minfree": 0})", ""},
      {R"("collector": {"kernellog": {"maxhits": 0}})",
       "collector.kernellog.maxhits must be positive"},
      {R"("collector": {"kernellog": {"maxhits": 5}})", ""},
      {R"("resend": {"maxsize": 8796093022207, "minfree": 99.5})", ""},
      // The replay's pacing: whole seconds, 0 for none.
      {R"("resend": {"replay_spread": 86401})", "resend.replay_spread must be at most 86400 seconds"},
      {R"("resend": {"replay_pace": 9223372036854775807})", "resend.replay_pace must be at most"},
      {R"("resend": {"replay_pace": 1.5})", "resend.replay_pace"},
      {R"("resend": {"replay_spread": 0, "replay_pace": 0})", ""},
  };
  for (const auto& c : cases) {
    std::string json = "{" + c.json + R"(, "package": {"frequency": 1}})";
    auto cfg = ParseConfig(json);
    // An empty want_in_error marks a case that must load. The check looks at its first character.
    if (!*c.want_in_error) {
      // The streamed message, which calls cfg.error(), is only built when the expectation fails,
      // that is when cfg holds an error.
      EXPECT_TRUE(cfg.ok()) << json << ": " << cfg.error().text;
      continue;
    }
    ASSERT_FALSE(cfg.ok()) << json;
    EXPECT_NE(cfg.error().text.find(c.want_in_error), std::string::npos) << cfg.error().text;
  }
}

TEST(LoadConfig, MessagesAndReloadKeepsResolvedAddress) {
  TempDir tmp;
  auto missing = TryLoadConfig(tmp / "nope.json", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "[ERROR][config][LoadConfig] config file: " + (tmp / "nope.json") +
                                      " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  EXPECT_EQ(TryLoadConfig("", true).error().text, "[ERROR][config][LoadConfig] use -c to specify configuration file");

  std::string bad = tmp / "bad.json";
  std::ofstream(bad) << "{not json";
  auto s = TryLoadConfig(bad, true);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 returns 0 only when the text starts with this prefix; the parser's own
  // detail follows it.
  EXPECT_EQ(s.error().text.rfind("[ERROR][config][LoadConfig] parse config file: " + bad + " fail: ", 0), 0u);

  std::string good = tmp / "cfg.json";
  std::ofstream(good) << R"({"zk": "a:1", "package": {"frequency": 5}})";
  // This file has no ip, so the loaded config reads the address set here.
  SetResolvedLocalIp("10.9.8.7");
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  EXPECT_EQ(ConfigFile(), good);
  EXPECT_EQ(Config()->ip.Get(), "10.9.8.7");
  // trunc rewrites the file, and this time the reload takes ip from the file.
  std::ofstream(good, std::ios::trunc) << R"({"ip": "10.0.0.9", "package": {"frequency": 5}})";
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  EXPECT_EQ(Config()->ip.Get(), "10.0.0.9");
  // Clears the resolved address so that later tests do not see it.
  SetResolvedLocalIp("");
}

TEST(ContainsIPv4Pattern, SearchedAnywhere) {
  EXPECT_TRUE(ContainsIPv4Pattern("10.1.2.3"));
  EXPECT_TRUE(ContainsIPv4Pattern("host-1234.5.6.7x"));
  EXPECT_FALSE(ContainsIPv4Pattern(""));
  EXPECT_FALSE(ContainsIPv4Pattern("myhost"));
  EXPECT_FALSE(ContainsIPv4Pattern("1.2.3"));
  EXPECT_FALSE(ContainsIPv4Pattern("1.2.3."));
}

namespace {
// Dotted key paths of every leaf in a JSON object.
void Leaves(const JsonView& o, const std::string& prefix, std::vector<std::string>& out) {
  // Recurses into objects only. Arrays and scalars become leaves, and a key holding an empty
  // object adds no path.
  for (const auto& [key, value] : o.members()) {
    std::string path = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    if (value.is_object()) {
      Leaves(value, path, out);
    } else {
      out.push_back(path);
    }
  }
}
}  // namespace

TEST(ConfigReference, ReadmeDocumentsEveryKeyTheLoaderKnows) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string readme = ss.str();
  // ConfigToJson of a default GlobalConfig supplies the key paths, and each must appear in the
  // README between backticks.
  GlobalConfig empty;
  std::string dump = ConfigToJson(empty);
  JsonDoc p;
  std::vector<std::string> keys;
  Leaves(p.Parse(dump), "", keys);
  // More than 50 keys guards against a dump that parsed to almost nothing.
  EXPECT_GT(keys.size(), 50u);
  for (const auto& k : keys) EXPECT_NE(readme.find("`" + k + "`"), std::string::npos) << k;
}

// The README quotes the load's message for a number beyond the 64-bit range as the agent prints
// it.
TEST(ConfigReference, ReadmeQuotesTheMessageOfANumberBeyond64Bits) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string readme = ss.str();
  // Lines of a list item are joined with single spaces, as a reader sees them.
  std::string text;
  // A line feed and the spaces after it collapse into one space. For example, "gives\n  \"x"
  // becomes "gives \"x".
  for (size_t i = 0; i < readme.size(); ++i) {
    if (readme[i] == '\n') {
      while (i + 1 < readme.size() && readme[i + 1] == ' ') ++i;
      text += ' ';
    } else {
      text += readme[i];
    }
  }
  const std::string example = "`\"interval\": {\"cpu\": 1e20}` gives \"";
  size_t at = text.find(example);
  ASSERT_NE(at, std::string::npos);
  at += example.size();
  // The quoted message runs from the end of the example up to the next double quote.
  std::string quoted = text.substr(at, text.find('"', at) - at);
  auto cfg = ParseConfig(R"({"interval": {"cpu": 1e20}, "package": {"frequency": 1}})");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text, quoted);
}
