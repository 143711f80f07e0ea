#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <sys/stat.h>

#include "common/file/file.h"
#include "common/format.h"
#include "common/json.h"
#include "common/json_read.h"
#include "config/tls_files.h"
#include "log/log.h"

namespace {

std::mutex g_cfg_mu;
ConfigPtr g_cfg = std::make_shared<GlobalConfig>();  // guarded by g_cfg_mu
std::string g_config_file;                           // guarded by g_cfg_mu
SharedString g_resolved_ip;

// Reads the keys of one section of the file into the record: each key is looked up (exact,
// then folded) and read by type.
class Decoder {
 public:
  Decoder(const jsonr::Value& obj, std::string prefix, std::vector<std::string>* absent)
      : obj_(&obj), prefix_(std::move(prefix)), absent_(absent) {}

  template <class T>
  Status Value(std::string_view key, T& out) {
    return jsonr::ReadMember(*obj_, key, Path(key), out);
  }
  Status Value(std::string_view key, SharedString& out) {
    std::string v;
    if (auto s = Value(key, v); !s) return s;
    out.Set(std::move(v));
    return {};
  }
  Status Value(std::string_view key, std::atomic<int64_t>& out) {
    int64_t v = 0;
    if (auto s = Value(key, v); !s) return s;
    out.store(v);
    return {};
  }
  Status Secret(std::string_view key, std::string& out) { return Value(key, out); }

  // A nested section: absent or null leaves its keys as they are (a top-level one is noted in
  // absent when shown_null_when_absent); any other non-object is refused.
  template <class F>
  Status Section(std::string_view key, F body, bool shown_null_when_absent = true) {
    const jsonr::Value* e = jsonr::Find(*obj_, key);
    if (!e || e->IsNull()) {
      if (prefix_.empty() && shown_null_when_absent) absent_->emplace_back(key);
      return {};
    }
    if (!e->IsObject()) {
      return Error(Errc::kInvalid, Sprintf("json: cannot unmarshal %s into field %s of type object",
                                           e->IsArray() ? "array" : "value", Path(key)));
    }
    Decoder inner(*e, Path(key), absent_);
    return body(inner);
  }

 private:
  std::string Path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

  const jsonr::Value* obj_;
  std::string prefix_;
  std::vector<std::string>* absent_;
};

// Writes the record in the file's form (the configuration dump): a section absent from the
// file as null, an empty list as null, the transfer token masked.
class Dumper {
 public:
  Dumper(JsonWriter& w, const std::vector<std::string>& absent) : w_(w), absent_(absent) {}

  Status Value(std::string_view key, const std::string& v) {
    w_.Key(key);
    w_.String(v);
    return {};
  }
  Status Value(std::string_view key, const SharedString& v) { return Value(key, v.Get()); }
  Status Value(std::string_view key, bool v) {
    w_.Key(key);
    w_.Bool(v);
    return {};
  }
  Status Value(std::string_view key, int64_t v) {
    w_.Key(key);
    w_.Int(v);
    return {};
  }
  Status Value(std::string_view key, int32_t v) { return Value(key, int64_t{v}); }
  Status Value(std::string_view key, const std::atomic<int64_t>& v) { return Value(key, v.load()); }
  Status Value(std::string_view key, double v) {
    w_.Key(key);
    w_.Double(v);
    return {};
  }
  Status Value(std::string_view key, const std::vector<std::string>& v) {
    w_.Key(key);
    if (v.empty()) {
      w_.Null();
      return {};
    }
    w_.BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
    return {};
  }
  Status Secret(std::string_view key, const std::string& v) {
    return Value(key, v.empty() ? std::string() : std::string("******"));
  }

  template <class F>
  Status Section(std::string_view key, F body, bool shown_null_when_absent = true) {
    w_.Key(key);
    if (depth_ == 0 && shown_null_when_absent &&
        std::find(absent_.begin(), absent_.end(), key) != absent_.end()) {
      w_.Null();
      return {};
    }
    w_.BeginObject();
    ++depth_;
    Status s = body(*this);
    --depth_;
    w_.EndObject();
    return s;
  }

 private:
  JsonWriter& w_;
  const std::vector<std::string>& absent_;
  int depth_ = 0;
};

// Collects the key paths that VisitKeys reads ("transfer.interval"; sections too, as
// "collector.filesys"), in its order.
class KeyLister {
 public:
  struct Key {
    std::string path;
    bool section;
  };
  KeyLister(std::vector<Key>& keys, std::string prefix) : keys_(keys), prefix_(std::move(prefix)) {}

  template <class T>
  Status Value(std::string_view key, const T&) {
    keys_.push_back({Path(key), false});
    return {};
  }
  template <class T>
  Status Secret(std::string_view key, const T& v) { return Value(key, v); }
  template <class F>
  Status Section(std::string_view key, F body, bool = true) {
    keys_.push_back({Path(key), true});
    KeyLister inner(keys_, Path(key));
    return body(inner);
  }

 private:
  std::string Path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

  std::vector<Key>& keys_;
  std::string prefix_;
};

#define TRY(expr)                      \
  do {                                 \
    if (auto _s = (expr); !_s) return _s.error(); \
  } while (0)

// Every key of the file, in the order the dump writes them. v is a Decoder (c is the record
// being read) or a Dumper (c is the record being written out).
template <class V, class C>
Status VisitKeys(V& v, C& c) {
  auto filter = [](V& d, std::string_view key, auto& f) {
    return d.Section(key, [&](V& l) -> Status {
      TRY(l.Value("whitelist", f.whitelist));
      return l.Value("blacklist", f.blacklist);
    });
  };
  TRY(v.Value("ip", c.ip));
  TRY(v.Value("zk", c.zk));
  TRY(v.Value("zk.session_timeout", c.zk_session_timeout));
  TRY(v.Section("plugin", [&](V& d) -> Status {
    TRY(d.Value("dir", c.plugin.dir));
    return d.Value("wget", c.plugin.wget);
  }));
  TRY(v.Section("heartbeat", [&](V& d) -> Status {
    auto& h = c.heartbeat;
    TRY(d.Value("addr", h.addr));
    TRY(d.Value("ns", h.ns));
    TRY(d.Value("enabled", h.enabled));
    TRY(d.Value("interval", h.interval));
    TRY(d.Value("timeout", h.timeout));
    return d.Value("alive_interval", h.alive_interval);
  }));
  TRY(v.Section("transfer", [&](V& d) -> Status {
    auto& t = c.transfer;
    TRY(d.Value("addr", t.addr));
    TRY(d.Value("ns", t.ns));
    TRY(d.Value("gray", t.gray));
    TRY(d.Value("enabled", t.enabled));
    TRY(d.Value("interval", t.interval));
    TRY(d.Value("timeout", t.timeout));
    return d.Secret("token", t.token);
  }));
  TRY(v.Section("interval", [&](V& d) -> Status {
    auto& i = c.interval;
    TRY(d.Value("cpu", i.cpu));
    TRY(d.Value("net", i.net));
    TRY(d.Value("mem", i.mem));
    TRY(d.Value("load", i.load));
    TRY(d.Value("diskio", i.diskio));
    return d.Value("agent", i.agent);
  }));
  TRY(v.Section("log", [&](V& d) -> Status {
    auto& l = c.log;
    TRY(d.Value("logdir", l.logdir));
    TRY(d.Value("logprefix", l.logprefix));
    TRY(d.Value("logsuffix", l.logsuffix));
    TRY(d.Value("logsize", l.logsize));
    TRY(d.Value("logtotalsize", l.logtotalsize));
    TRY(d.Value("loglevel", l.loglevel));
    return d.Value("logretention", l.logretention);
  }));
  TRY(v.Section("limit", [&](V& d) -> Status {
    auto& l = c.limit;
    TRY(d.Value("cpu_disable", l.cpu_disable));
    TRY(d.Value("memory_disable", l.memory_disable));
    TRY(d.Value("cpu", l.cpu));
    return d.Value("memory", l.memory);
  }));
  TRY(v.Section("collector", [&](V& d) -> Status {
    auto& k = c.collector;
    TRY(d.Value("ifaceprefix", k.ifaceprefix));
    TRY(d.Section("diskstats", [&](V& ds) { return filter(ds, "deviceName", k.diskstats_device_name); }));
    TRY(d.Section("filesys", [&](V& fs) -> Status {
      TRY(filter(fs, "fileSystem", k.filesys_file_system));
      TRY(filter(fs, "mountDevice", k.filesys_mount_device));
      return filter(fs, "mountPoint", k.filesys_mount_point);
    }));
    return d.Section("kernellog", [&](V& kl) { return kl.Value("maxhits", k.kernellog_maxhits); });
  }));
  TRY(v.Section("http", [&](V& d) -> Status {
    TRY(d.Value("enabled", c.http.enabled));
    TRY(d.Value("listen_port", c.http.listen_port));
    TRY(d.Value("baremetal_ip", c.http.baremetal_ip));
    TRY(d.Value("auth_token_file", c.http.auth_token_file));
    return d.Value("health_send_age", c.http.health_send_age);
  }));
  TRY(v.Section("package", [&](V& d) -> Status {
    TRY(d.Value("size", c.package.size));
    TRY(d.Value("frequency", c.package.frequency));
    return d.Value("queuelen", c.package.queuelen);
  }));
  TRY(v.Section("resend", [&](V& d) -> Status {
    auto& r = c.resend;
    TRY(d.Value("enabled", r.enabled));
    TRY(d.Value("splittime", r.splittime));
    TRY(d.Value("retentiontime", r.retentiontime));
    TRY(d.Value("datadir", r.datadir));
    TRY(d.Value("datadirgray", r.datadirgray));
    TRY(d.Value("maxsize", r.maxsize));
    TRY(d.Value("replay_spread", r.replay_spread));
    TRY(d.Value("replay_pace", r.replay_pace));
    return d.Value("minfree", r.minfree);
  }));
  // An absent tls section means its defaults (plain text), shown as such.
  return v.Section("tls", [&](V& d) -> Status {
    auto& t = c.tls;
    TRY(d.Value("enabled", t.enabled));
    TRY(d.Value("ca_file", t.ca_file));
    TRY(d.Value("cert_file", t.cert_file));
    TRY(d.Value("key_file", t.key_file));
    return d.Value("server_name", t.server_name);
  }, /*shown_null_when_absent=*/false);
}

const std::vector<KeyLister::Key>& KnownKeys();

// Edit distance (insertions, deletions, substitutions) of a and b, letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view Parent(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}
std::string_view Leaf(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The known key nearest to the unknown name found in section `section`: a key of that section a
// few edits away, or one of the same name (or nearly) in another section; "" when none is near.
std::string NearestKey(std::string_view section, std::string_view name) {
  const size_t limit = std::clamp<size_t>((name.size() + 1) / 3, 1, 3);
  const std::string* best = nullptr;
  size_t best_cost = limit + 1;
  for (const auto& k : KnownKeys()) {
    size_t cost = EditDistance(name, Leaf(k.path)) + (Parent(k.path) == section ? 0 : 2);
    if (cost < best_cost) {
      best = &k.path;
      best_cost = cost;
    }
  }
  return best ? *best : std::string();
}

// Every member of obj (the section `section` of the record; `shown`: its path as the file
// spells it) that the decoder does not read, one line each.
void FindUnknownKeys(const jsonr::Value& obj, const std::string& section, const std::string& shown,
                     std::vector<std::string>& out) {
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    std::string_view name = jsonr::View(it->name);
    // One line per key, whatever the key holds.
    std::string spelled = QuoteForLog(name, 200);
    std::string path = shown.empty() ? spelled : shown + "." + spelled;
    const KeyLister::Key* known = nullptr;
    for (const auto& k : KnownKeys()) {
      if (Parent(k.path) == section && EqualFold(Leaf(k.path), name)) {
        known = &k;
        break;
      }
    }
    if (!known) {
      std::string near = NearestKey(section, name);
      out.push_back(near.empty() ? path + ": unknown key"
                                 : path + ": unknown key (did you mean " + near + "?)");
      continue;
    }
    // Keys differing in letter case only: the decoder reads the exact match, else the first.
    if (jsonr::Find(obj, Leaf(known->path)) != &it->value) {
      out.push_back(path + ": ignored, " + known->path + " is given more than once (letter case aside)");
      continue;
    }
    if (known->section && it->value.IsObject()) FindUnknownKeys(it->value, known->path, path, out);
  }
}

Result<ConfigPtr> Decode(const jsonr::Value& root) {
  auto cfg = std::make_shared<GlobalConfig>();
  // Sections absent or null in the file: the configuration dump shows them as null.
  Decoder top(root, "", &cfg->absent_sections);
  TRY(VisitKeys(top, *cfg));
  FindUnknownKeys(root, "", "", cfg->unknown_keys);
  // Values the using modules cannot work with are refused here, naming the key.
  if (cfg->package.frequency <= 0) {
    return Error(Errc::kInvalid, Sprintf("package.frequency must be positive, got %d",
                                         cfg->package.frequency));
  }
  if (cfg->package.queuelen < 0) {
    return Error(Errc::kInvalid, Sprintf("package.queuelen must not be negative, got %d",
                                         cfg->package.queuelen));
  }
  // The plugin sync deletes every file of plugin.dir that no plugin names.
  if (!cfg->plugin.dir.empty() && CanonicalPath(cfg->plugin.dir) == "/") {
    return Error(Errc::kInvalid, Sprintf("plugin.dir must not be the root directory, got %q",
                                         cfg->plugin.dir));
  }
  // Periods and time limits become timers: a value near 2^63 seconds would wrap into a
  // period of a few milliseconds. Zero and negative values keep their documented meaning
  // (the default of the using module, or "no time").
  const struct {
    const char* key;
    int64_t value;
    int64_t max;
  } durations[] = {
      {"zk.session_timeout", cfg->zk_session_timeout, kMaxIntervalSeconds},
      {"heartbeat.interval", cfg->heartbeat.interval, kMaxIntervalSeconds},
      {"heartbeat.timeout", cfg->heartbeat.timeout, kMaxIntervalSeconds},
      {"heartbeat.alive_interval", cfg->heartbeat.alive_interval, kMaxIntervalSeconds},
      {"transfer.interval", cfg->transfer.interval.load(), kMaxIntervalSeconds},
      {"transfer.timeout", cfg->transfer.timeout, kMaxIntervalSeconds},
      {"interval.cpu", cfg->interval.cpu.load(), kMaxIntervalSeconds},
      {"interval.net", cfg->interval.net.load(), kMaxIntervalSeconds},
      {"interval.mem", cfg->interval.mem.load(), kMaxIntervalSeconds},
      {"interval.load", cfg->interval.load.load(), kMaxIntervalSeconds},
      {"interval.diskio", cfg->interval.diskio.load(), kMaxIntervalSeconds},
      {"interval.agent", cfg->interval.agent.load(), kMaxIntervalSeconds},
      {"package.frequency", cfg->package.frequency, kMaxIntervalSeconds},
      {"http.health_send_age", cfg->http.health_send_age, kMaxAgeSeconds},
      {"log.logretention", cfg->log.logretention.load(), kMaxAgeSeconds},
      {"resend.splittime", cfg->resend.splittime, kMaxAgeSeconds},
      {"resend.retentiontime", cfg->resend.retentiontime, kMaxAgeSeconds},
      {"resend.replay_spread", cfg->resend.replay_spread, kMaxIntervalSeconds},
      {"resend.replay_pace", cfg->resend.replay_pace, kMaxIntervalSeconds},
  };
  for (const auto& d : durations) {
    if (d.value > d.max) {
      return Error(Errc::kInvalid,
                   Sprintf("%s must be at most %d seconds, got %d", d.key, d.max, d.value));
    }
  }
  // A spool whose files never close, or are deleted a second after they were written, loses
  // every batch it is given.
  if (cfg->resend.enabled) {
    if (cfg->resend.splittime <= 0) {
      return Error(Errc::kInvalid,
                   Sprintf("resend.splittime must be positive when resend.enabled is true, got %d",
                           cfg->resend.splittime));
    }
    if (cfg->resend.retentiontime <= 0) {
      return Error(Errc::kInvalid,
                   Sprintf("resend.retentiontime must be positive when resend.enabled is true, got %d",
                           cfg->resend.retentiontime));
    }
  }
  if (cfg->collector.kernellog_maxhits <= 0) {
    return Error(Errc::kInvalid, Sprintf("collector.kernellog.maxhits must be positive, got %d",
                                         cfg->collector.kernellog_maxhits));
  }
  // A spool bound of nothing would drop every batch; a free-space bound of 100 % or more
  // can never be met.
  if (cfg->resend.maxsize <= 0 || cfg->resend.maxsize > kMaxSpoolMegabytes) {
    return Error(Errc::kInvalid, Sprintf("resend.maxsize must be positive and at most %d (megabytes), got %d",
                                         kMaxSpoolMegabytes, cfg->resend.maxsize));
  }
  if (!(cfg->resend.minfree >= 0 && cfg->resend.minfree < 100)) {
    return Error(Errc::kInvalid, Sprintf("resend.minfree must be at least 0 and below 100 (per cent), got %v",
                                         cfg->resend.minfree));
  }
  return cfg;
}

const std::vector<KeyLister::Key>& KnownKeys() {
  static const std::vector<KeyLister::Key> keys = [] {
    std::vector<KeyLister::Key> k;
    KeyLister lister(k, "");
    const GlobalConfig record;
    (void)VisitKeys(lister, record);
    return k;
  }();
  return keys;
}

#undef TRY

}  // namespace

ConfigPtr Config() {
  std::lock_guard lock(g_cfg_mu);
  return g_cfg;
}

void SetConfig(ConfigPtr cfg) {
  std::lock_guard lock(g_cfg_mu);
  g_cfg = std::move(cfg);
}

std::string ConfigFile() {
  std::lock_guard lock(g_cfg_mu);
  return g_config_file;
}

std::string ResolvedLocalIp() { return g_resolved_ip.Get(); }
void SetResolvedLocalIp(const std::string& ip) { g_resolved_ip.Set(ip); }

bool ContainsIPv4Pattern(const std::string& s) {
  // Searches for [0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3} anywhere in s.
  auto digits = [&](size_t i) {
    size_t n = 0;
    while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
    return n;
  };
  for (size_t start = 0; start < s.size(); ++start) {
    size_t i = start;
    int g = 0;
    for (; g < 3; ++g) {
      size_t n = digits(i);
      if (n < 1 || n > 3 || i + n >= s.size() || s[i + n] != '.') break;
      i += n + 1;
    }
    if (g == 3 && digits(i) >= 1) return true;
  }
  return false;
}

Result<ConfigPtr> ParseConfig(std::string_view json) {
  jsonr::Parser parser;
  if (auto s = parser.Parse(json); !s) return s.error();
  if (!parser.root().IsObject()) {
    return Error(Errc::kInvalid, "json: cannot unmarshal non-object into Go value of type GlobalConfig");
  }
  return Decode(parser.root());
}

Status TryLoadConfig(const std::string& path, bool announce) {
  if (path.empty()) return Error("[ERROR][config][LoadConfig] use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error(Errc::kNotFound, "[ERROR][config][LoadConfig] config file: " + path +
                                      " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  }
  {
    std::lock_guard lock(g_cfg_mu);
    g_config_file = path;
  }
  auto text = ToString(path);
  if (!text) {
    return Error(Errc::kIo, "[ERROR][config][LoadConfig] read config file: " + path +
                                " fail: " + text.error().text);
  }
  auto cfg = ParseConfig(*text);
  if (!cfg) {
    return Error(Errc::kInvalid, "[ERROR][config][LoadConfig] parse config file: " + path +
                                     " fail: " + cfg.error().text);
  }
  // The TLS files are read and checked now: a broken file fails this load (a reload keeps the
  // running record), never a connection later.
  if (auto s = LoadTlsFiles((*cfg)->tls); !s) {
    return Error(Errc::kInvalid, "[ERROR][config][LoadConfig] parse config file: " + path +
                                     " fail: " + s.error().text);
  }
  SetTlsGeneration((*cfg)->tls, Config()->tls);
  // A file without a usable ip keeps the address that resolution found; otherwise every
  // later sample would carry an empty endpoint.
  std::string resolved = ResolvedLocalIp();
  if (!resolved.empty() && !ContainsIPv4Pattern((*cfg)->ip.Get())) (*cfg)->ip.Set(resolved);
  SetConfig(*cfg);
  if (announce) LOGPRINTLN("[INFO][config][LoadConfig] read config file:", path, "success");
  return {};
}

Status ReloadConfig() {
  if (auto s = TryLoadConfig(ConfigFile(), true); !s) {
    LOGPRINTLN(s.error().text);
    ERRORF("[config][ReloadConfig] reload failed, keeping the running configuration: %v", s.error());
    return s;
  }
  auto cfg = Config();
  const auto& l = cfg->log;
  if (auto s = TryInitLogger(l.logdir, l.logprefix, l.logsuffix, l.logsize, l.loglevel); !s) {
    // The previous logger stays in use.
    ERRORF("[config][ReloadConfig] re-create logger failed: %v", s.error());
  }
  INFO("[http][router] reload config,set the loglevel to", l.loglevel);
  WarnUnknownKeys(*cfg);
  return {};
}

void WarnUnknownKeys(const GlobalConfig& cfg) {
  for (const auto& k : cfg.unknown_keys) WARNF("[config][LoadConfig] %s, ignored", k);
}

void LoadConfig(const std::string& path, bool announce) {
  if (auto s = TryLoadConfig(path, announce); !s) {
    LOGPRINTLN(s.error().text);
    ExitAfterFlush(1);
  }
}

std::string ConfigToJson(const GlobalConfig& c) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  Dumper dump(w, c.absent_sections);
  (void)VisitKeys(dump, c);
  w.EndObject();
  return out;
}
