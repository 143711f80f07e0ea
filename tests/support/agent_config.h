// The configuration file of a whole-agent test: every section of the example configuration,
// with values for a quiet run (no upstream calls, no HTTP listener, no limits, one-minute
// intervals) and every directory under the test's own directory. A test sets what it
// exercises:
//
//   AgentConfig cfg(dir);
//   cfg.Str("zk", zk->ConnectString()).Bool("transfer.enabled", true).Int("interval.cpu", 1);
//   cfg.Write(dir / "cfg.json");
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

class AgentConfig {
 public:
  explicit AgentConfig(const std::string& dir) {
    Str("ip", "127.0.0.1").Str("zk", "");
    Str("plugin.dir", dir + "/plugin").Str("plugin.wget", "");
    Str("heartbeat.addr", "").Str("heartbeat.ns", "/agent/heartbeat");
    Bool("heartbeat.enabled", false).Int("heartbeat.interval", 60).Int("heartbeat.timeout", 5);
    Int("heartbeat.alive_interval", 60);
    Str("transfer.addr", "").Str("transfer.ns", "/agent/transfer").Str("transfer.gray", "");
    Bool("transfer.enabled", false).Int("transfer.interval", 60).Int("transfer.timeout", 5);
    Str("transfer.token", "t");
    for (const char* k : {"cpu", "net", "mem", "load", "diskio", "agent"}) {
      Int(std::string("interval.") + k, 60);
    }
    Str("log.logdir", dir + "/log").Str("log.logprefix", "agent").Str("log.logsuffix", ".log");
    Int("log.logsize", 50).Int("log.logtotalsize", 500).Str("log.loglevel", "INFO");
    Int("log.logretention", 604800);
    Bool("limit.cpu_disable", true).Bool("limit.memory_disable", true);
    Set("limit.cpu", "0.5").Int("limit.memory", 200);
    Set("collector.ifaceprefix", R"(["eth"])");
    Bool("http.enabled", false).Int("http.listen_port", 1);
    Int("package.size", 1000).Int("package.frequency", 10).Int("package.queuelen", 1000);
    Bool("resend.enabled", false).Int("resend.splittime", 300).Int("resend.retentiontime", 86400);
    Str("resend.datadir", dir + "/resend").Str("resend.datadirgray", dir + "/resend_gray");
    // The replay starts within a second of a recovery and sends a chunk a second.
    Int("resend.replay_spread", 1).Int("resend.replay_pace", 1);
  }

  // key: "name" at the top or "section.name"; json: the value's JSON text. A new key goes
  // after the others of its section, a new section at the end.
  AgentConfig& Set(const std::string& key, const std::string& json) {
    auto dot = key.find('.');
    if (dot == std::string::npos) {
      Put(top_, key, json);
    } else {
      Put(Section(key.substr(0, dot)).members, key.substr(dot + 1), json);
    }
    return *this;
  }
  AgentConfig& Str(const std::string& key, const std::string& s) {
    std::string json;
    JsonWriter w(json);
    w.String(s);
    return Set(key, json);
  }
  AgentConfig& Int(const std::string& key, int64_t v) { return Set(key, std::to_string(v)); }
  AgentConfig& Bool(const std::string& key, bool v) { return Set(key, v ? "true" : "false"); }
  // Takes out a key, or a whole section when key names one.
  AgentConfig& Drop(const std::string& key) {
    auto dot = key.find('.');
    if (dot == std::string::npos) {
      Erase(top_, key);
      std::erase_if(sections_, [&](const Object& o) { return o.name == key; });
    } else {
      Erase(Section(key.substr(0, dot)).members, key.substr(dot + 1));
    }
    return *this;
  }

  std::string Text() const {
    std::string out = "{";
    const char* sep = "\n  ";
    for (const auto& [k, v] : top_) out += sep + Quoted(k) + ": " + v, sep = ",\n  ";
    for (const Object& o : sections_) {
      out += sep + Quoted(o.name) + ": {";
      const char* inner = " ";
      for (const auto& [k, v] : o.members) out += inner + Quoted(k) + ": " + v, inner = ", ";
      out += " }";
      sep = ",\n  ";
    }
    return out + "\n}\n";
  }
  void Write(const std::string& path) const { std::ofstream(path) << Text(); }

 private:
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Object {
    std::string name;
    Members members;
  };

  static std::string Quoted(const std::string& s) {
    std::string json;
    JsonWriter w(json);
    w.String(s);
    return json;
  }
  static void Put(Members& m, const std::string& key, const std::string& json) {
    for (auto& [k, v] : m) {
      if (k == key) {
        v = json;
        return;
      }
    }
    m.emplace_back(key, json);
  }
  static void Erase(Members& m, const std::string& key) {
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  }
  Object& Section(const std::string& name) {
    for (Object& o : sections_) {
      if (o.name == name) return o;
    }
    return sections_.emplace_back(Object{name, {}});
  }

  Members top_;
  std::vector<Object> sections_;
};
