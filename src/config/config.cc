#include "config/config.h"

#include <algorithm>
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

// One decoder for every key: looks the key up (exact, then folded) and reads it by type.
class Decoder {
 public:
  Decoder(const jsonr::Value& obj, std::string prefix) : obj_(&obj), prefix_(std::move(prefix)) {}

  Status Str(std::string_view key, std::string& out) { return Read(key, out); }
  Status Shared(std::string_view key, SharedString& out) {
    std::string v;
    if (auto s = Read(key, v); !s) return s;
    out.Set(std::move(v));
    return {};
  }
  Status Bool(std::string_view key, bool& out) { return Read(key, out); }
  Status Int(std::string_view key, int64_t& out) { return Read(key, out); }
  Status Atomic(std::string_view key, std::atomic<int64_t>& out) {
    int64_t v = 0;
    if (auto s = Read(key, v); !s) return s;
    out.store(v);
    return {};
  }
  Status Int32(std::string_view key, int32_t& out) { return Read(key, out); }
  Status Double(std::string_view key, double& out) { return Read(key, out); }
  Status List(std::string_view key, std::vector<std::string>& out) { return Read(key, out); }

  // A nested section: absent or null gives an empty decoder (every key empty).
  Result<std::optional<Decoder>> Section(std::string_view key) {
    const jsonr::Value* e = jsonr::Find(*obj_, key);
    if (!e || e->IsNull()) return std::optional<Decoder>();
    if (!e->IsObject()) {
      return Error(Errc::kInvalid, Sprintf("json: cannot unmarshal %s into field %s of type object",
                                           e->IsArray() ? "array" : "value", Path(key)));
    }
    return std::optional<Decoder>(Decoder(*e, Path(key)));
  }

 private:
  std::string Path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }
  template <class T>
  Status Read(std::string_view key, T& out) {
    return jsonr::ReadMember(*obj_, key, Path(key), out);
  }

  const jsonr::Value* obj_;
  std::string prefix_;
};

#define TRY(expr)                      \
  do {                                 \
    if (auto _s = (expr); !_s) return _s.error(); \
  } while (0)

#define SECTION(var, dec, key)              \
  auto var##_r = (dec).Section(key);        \
  if (!var##_r) return var##_r.error();     \
  std::optional<Decoder> var = std::move(*var##_r)

Status DecodeFilter(std::optional<Decoder>& d, std::string_view key, FilterList& out) {
  if (!d) return {};
  auto r = d->Section(key);
  if (!r) return r.error();
  if (!*r) return {};
  if (auto s = (*r)->List("whitelist", out.whitelist); !s) return s;
  return (*r)->List("blacklist", out.blacklist);
}

Result<ConfigPtr> Decode(const jsonr::Value& root) {
  auto cfg = std::make_shared<GlobalConfig>();
  Decoder top(root, "");
  TRY(top.Shared("ip", cfg->ip));
  TRY(top.Shared("zk", cfg->zk));
  {
    SECTION(d, top, "plugin");
    if (d) {
      TRY(d->Str("dir", cfg->plugin.dir));
      TRY(d->Str("wget", cfg->plugin.wget));
    }
  }
  {
    SECTION(d, top, "heartbeat");
    if (d) {
      auto& h = cfg->heartbeat;
      TRY(d->Str("addr", h.addr));
      TRY(d->Str("ns", h.ns));
      TRY(d->Bool("enabled", h.enabled));
      TRY(d->Int("interval", h.interval));
      TRY(d->Int("timeout", h.timeout));
      TRY(d->Int("alive_interval", h.alive_interval));
    }
  }
  {
    SECTION(d, top, "transfer");
    if (d) {
      auto& t = cfg->transfer;
      TRY(d->Str("addr", t.addr));
      TRY(d->Shared("ns", t.ns));
      TRY(d->Str("gray", t.gray));
      TRY(d->Bool("enabled", t.enabled));
      TRY(d->Atomic("interval", t.interval));
      TRY(d->Int("timeout", t.timeout));
      TRY(d->Str("token", t.token));
    }
  }
  {
    SECTION(d, top, "interval");
    if (d) {
      auto& i = cfg->interval;
      TRY(d->Atomic("cpu", i.cpu));
      TRY(d->Atomic("net", i.net));
      TRY(d->Atomic("mem", i.mem));
      TRY(d->Atomic("load", i.load));
      TRY(d->Atomic("diskio", i.diskio));
      TRY(d->Atomic("agent", i.agent));
    }
  }
  {
    SECTION(d, top, "log");
    if (d) {
      auto& l = cfg->log;
      TRY(d->Str("logdir", l.logdir));
      TRY(d->Str("logprefix", l.logprefix));
      TRY(d->Str("logsuffix", l.logsuffix));
      TRY(d->Int("logsize", l.logsize));
      TRY(d->Int("logtotalsize", l.logtotalsize));
      TRY(d->Str("loglevel", l.loglevel));
      TRY(d->Atomic("logretention", l.logretention));
    }
  }
  {
    SECTION(d, top, "limit");
    if (d) {
      auto& l = cfg->limit;
      TRY(d->Bool("cpu_disable", l.cpu_disable));
      TRY(d->Bool("memory_disable", l.memory_disable));
      TRY(d->Double("cpu", l.cpu));
      TRY(d->Int32("memory", l.memory));
    }
  }
  {
    SECTION(d, top, "collector");
    if (d) {
      auto& c = cfg->collector;
      TRY(d->List("ifaceprefix", c.ifaceprefix));
      SECTION(ds, *d, "diskstats");
      TRY(DecodeFilter(ds, "deviceName", c.diskstats_device_name));
      SECTION(fs, *d, "filesys");
      TRY(DecodeFilter(fs, "fileSystem", c.filesys_file_system));
      TRY(DecodeFilter(fs, "mountDevice", c.filesys_mount_device));
      TRY(DecodeFilter(fs, "mountPoint", c.filesys_mount_point));
      SECTION(kl, *d, "kernellog");
      if (kl) TRY(kl->Int("maxhits", c.kernellog_maxhits));
    }
  }
  {
    SECTION(d, top, "http");
    if (d) {
      TRY(d->Bool("enabled", cfg->http.enabled));
      TRY(d->Int("listen_port", cfg->http.listen_port));
      TRY(d->Str("baremetal_ip", cfg->http.baremetal_ip));
      TRY(d->Str("auth_token_file", cfg->http.auth_token_file));
    }
  }
  {
    SECTION(d, top, "package");
    if (d) {
      TRY(d->Int("size", cfg->package.size));
      TRY(d->Int("frequency", cfg->package.frequency));
      TRY(d->Int("queuelen", cfg->package.queuelen));
    }
  }
  {
    SECTION(d, top, "resend");
    if (d) {
      auto& r = cfg->resend;
      TRY(d->Bool("enabled", r.enabled));
      TRY(d->Int("splittime", r.splittime));
      TRY(d->Int("retentiontime", r.retentiontime));
      TRY(d->Str("datadir", r.datadir));
      TRY(d->Str("datadirgray", r.datadirgray));
      TRY(d->Int("maxsize", r.maxsize));
      TRY(d->Double("minfree", r.minfree));
    }
  }
  {
    SECTION(d, top, "tls");
    if (d) {
      auto& t = cfg->tls;
      TRY(d->Bool("enabled", t.enabled));
      TRY(d->Str("ca_file", t.ca_file));
      TRY(d->Str("cert_file", t.cert_file));
      TRY(d->Str("key_file", t.key_file));
      TRY(d->Str("server_name", t.server_name));
    }
  }
  // Sections absent or null in the file: the configuration dump shows them as null.
  for (const char* key : {"plugin", "heartbeat", "transfer", "interval", "log", "limit",
                          "collector", "http", "package", "resend"}) {
    if (auto sec = top.Section(key); sec && !*sec) cfg->absent_sections.push_back(key);
  }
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
      {"log.logretention", cfg->log.logretention.load(), kMaxAgeSeconds},
      {"resend.splittime", cfg->resend.splittime, kMaxAgeSeconds},
      {"resend.retentiontime", cfg->resend.retentiontime, kMaxAgeSeconds},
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

#undef TRY
#undef SECTION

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
  return {};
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
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    w.Key(key);
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  auto filter = [&](std::string_view key, const FilterList& f) {
    w.Key(key);
    w.BeginObject();
    list("whitelist", f.whitelist);
    list("blacklist", f.blacklist);
    w.EndObject();
  };
  auto absent = [&](std::string_view key) {
    return std::find(c.absent_sections.begin(), c.absent_sections.end(), key) !=
           c.absent_sections.end();
  };
  w.BeginObject();
  w.Key("ip"); w.String(c.ip.Get());
  w.Key("zk"); w.String(c.zk.Get());
  if (absent("plugin")) {
    w.Key("plugin"); w.Null();
  } else {
  w.Key("plugin"); w.BeginObject();
  w.Key("dir"); w.String(c.plugin.dir);
  w.Key("wget"); w.String(c.plugin.wget);
  w.EndObject();
  }
  if (absent("heartbeat")) {
    w.Key("heartbeat"); w.Null();
  } else {
  w.Key("heartbeat"); w.BeginObject();
  w.Key("addr"); w.String(c.heartbeat.addr);
  w.Key("ns"); w.String(c.heartbeat.ns);
  w.Key("enabled"); w.Bool(c.heartbeat.enabled);
  w.Key("interval"); w.Int(c.heartbeat.interval);
  w.Key("timeout"); w.Int(c.heartbeat.timeout);
  w.Key("alive_interval"); w.Int(c.heartbeat.alive_interval);
  w.EndObject();
  }
  if (absent("transfer")) {
    w.Key("transfer"); w.Null();
  } else {
  w.Key("transfer"); w.BeginObject();
  w.Key("addr"); w.String(c.transfer.addr);
  w.Key("ns"); w.String(c.transfer.ns.Get());
  w.Key("gray"); w.String(c.transfer.gray);
  w.Key("enabled"); w.Bool(c.transfer.enabled);
  w.Key("interval"); w.Int(c.transfer.interval.load());
  w.Key("timeout"); w.Int(c.transfer.timeout);
  w.Key("token"); w.String(c.transfer.token.empty() ? "" : "******");
  w.EndObject();
  }
  if (absent("interval")) {
    w.Key("interval"); w.Null();
  } else {
  w.Key("interval"); w.BeginObject();
  w.Key("cpu"); w.Int(c.interval.cpu.load());
  w.Key("net"); w.Int(c.interval.net.load());
  w.Key("mem"); w.Int(c.interval.mem.load());
  w.Key("load"); w.Int(c.interval.load.load());
  w.Key("diskio"); w.Int(c.interval.diskio.load());
  w.Key("agent"); w.Int(c.interval.agent.load());
  w.EndObject();
  }
  if (absent("log")) {
    w.Key("log"); w.Null();
  } else {
  w.Key("log"); w.BeginObject();
  w.Key("logdir"); w.String(c.log.logdir);
  w.Key("logprefix"); w.String(c.log.logprefix);
  w.Key("logsuffix"); w.String(c.log.logsuffix);
  w.Key("logsize"); w.Int(c.log.logsize);
  w.Key("logtotalsize"); w.Int(c.log.logtotalsize);
  w.Key("loglevel"); w.String(c.log.loglevel);
  w.Key("logretention"); w.Int(c.log.logretention.load());
  w.EndObject();
  }
  if (absent("limit")) {
    w.Key("limit"); w.Null();
  } else {
  w.Key("limit"); w.BeginObject();
  w.Key("cpu_disable"); w.Bool(c.limit.cpu_disable);
  w.Key("memory_disable"); w.Bool(c.limit.memory_disable);
  w.Key("cpu"); w.Double(c.limit.cpu);
  w.Key("memory"); w.Int(c.limit.memory);
  w.EndObject();
  }
  if (absent("collector")) {
    w.Key("collector"); w.Null();
  } else {
  w.Key("collector"); w.BeginObject();
  list("ifaceprefix", c.collector.ifaceprefix);
  w.Key("diskstats"); w.BeginObject();
  filter("deviceName", c.collector.diskstats_device_name);
  w.EndObject();
  w.Key("filesys"); w.BeginObject();
  filter("fileSystem", c.collector.filesys_file_system);
  filter("mountDevice", c.collector.filesys_mount_device);
  filter("mountPoint", c.collector.filesys_mount_point);
  w.EndObject();
  w.Key("kernellog"); w.BeginObject();
  w.Key("maxhits"); w.Int(c.collector.kernellog_maxhits);
  w.EndObject();
  w.EndObject();
  }
  if (absent("http")) {
    w.Key("http"); w.Null();
  } else {
  w.Key("http"); w.BeginObject();
  w.Key("enabled"); w.Bool(c.http.enabled);
  w.Key("listen_port"); w.Int(c.http.listen_port);
  w.Key("baremetal_ip"); w.String(c.http.baremetal_ip);
  w.Key("auth_token_file"); w.String(c.http.auth_token_file);
  w.EndObject();
  }
  if (absent("package")) {
    w.Key("package"); w.Null();
  } else {
  w.Key("package"); w.BeginObject();
  w.Key("size"); w.Int(c.package.size);
  w.Key("frequency"); w.Int(c.package.frequency);
  w.Key("queuelen"); w.Int(c.package.queuelen);
  w.EndObject();
  }
  if (absent("resend")) {
    w.Key("resend"); w.Null();
  } else {
  w.Key("resend"); w.BeginObject();
  w.Key("enabled"); w.Bool(c.resend.enabled);
  w.Key("splittime"); w.Int(c.resend.splittime);
  w.Key("retentiontime"); w.Int(c.resend.retentiontime);
  w.Key("datadir"); w.String(c.resend.datadir);
  w.Key("datadirgray"); w.String(c.resend.datadirgray);
  w.Key("maxsize"); w.Int(c.resend.maxsize);
  w.Key("minfree"); w.Double(c.resend.minfree);
  w.EndObject();
  }
  // An absent tls section means its defaults (plain text), shown as such.
  {
  w.Key("tls"); w.BeginObject();
  w.Key("enabled"); w.Bool(c.tls.enabled);
  w.Key("ca_file"); w.String(c.tls.ca_file);
  w.Key("cert_file"); w.String(c.tls.cert_file);
  w.Key("key_file"); w.String(c.tls.key_file);
  w.Key("server_name"); w.String(c.tls.server_name);
  w.EndObject();
  }
  w.EndObject();
  return out;
}
