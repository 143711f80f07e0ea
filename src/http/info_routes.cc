/*
 * Registers the local API's informational, health, reload and debug routes and renders their JSON
 * bodies. Each route pairs a path with an access level and a handler. The body builders are plain
 * functions that return JSON text; the handlers only choose a status and send that text. The two
 * debug routes share Knob, which writes a query value straight into the live configuration.
 */
#include "http/info_routes.h"

#include <chrono>
#include <ctime>
#include <map>

#include "common/format.h"
#include "common/json.h"
#include "config/config.h"
#include "define/metric.h"
#include "define/version.h"
#include "funcs/cpu.h"
#include "funcs/disk.h"
#include "grpc/stats.h"
#include "http/health.h"
#include "http/metrics.h"
#include "http/push_routes.h"
#include "http/stats.h"
#include "log/log.h"
#include "prom/prom.h"

namespace http {
namespace {

// RFC 3339 in local time with fractional seconds (trailing zeros dropped) and the offset.
std::string Rfc3339Nano(std::chrono::system_clock::time_point tp) {
  // Splits the time into whole seconds and nanoseconds. For times before the epoch the remainder
  // is negative and is borrowed from the seconds. Example: -1.5 s becomes -2 s and 500000000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Nine digits with trailing zeros dropped. Example: 500000000 ns prints as .5 and 120000 ns as
    // .00012.
    std::string f = Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff is the local offset east of UTC in seconds. Example: 19800 gives +05:30, and an
  // offset of 0 is written as Z.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

void WriteDiskStats(JsonWriter& w, const DiskStats& d) {
  w.BeginObject();
  w.Key("Major"); w.Int(d.Major);
  w.Key("Minor"); w.Int(d.Minor);
  w.Key("Device"); w.String(d.Device);
  // These names and their order are the JSON keys and their order.
  const std::pair<const char*, uint64_t> counters[] = {
      {"ReadRequests", d.ReadRequests},   {"ReadMerged", d.ReadMerged},
      {"ReadSectors", d.ReadSectors},     {"MsecRead", d.MsecRead},
      {"WriteRequests", d.WriteRequests}, {"WriteMerged", d.WriteMerged},
      {"WriteSectors", d.WriteSectors},   {"MsecWrite", d.MsecWrite},
      {"IosInProgress", d.IosInProgress}, {"MsecTotal", d.MsecTotal},
      {"MsecWeightedTotal", d.MsecWeightedTotal}};
  for (const auto& [k, v] : counters) {
    w.Key(k);
    w.Uint(v);
  }
  // TS is written in local time with its offset.
  w.Key("TS"); w.String(Rfc3339Nano(d.TS));
  w.EndObject();
}

void WriteProcStat(JsonWriter& w, const ProcStat& p) {
  w.BeginObject();
  w.Key("Cpus");
  w.BeginObject();
  for (const auto& [name, u] : p.Cpus) {
    w.Key(name);
    w.BeginObject();
    const std::pair<const char*, uint64_t> f[] = {
        {"User", u.User}, {"Nice", u.Nice},     {"System", u.System}, {"Idle", u.Idle},
        {"Iowait", u.Iowait}, {"Irq", u.Irq},   {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
        {"Guest", u.Guest}, {"Total", u.Total}};
    for (const auto& [k, v] : f) {
      w.Key(k);
      w.Uint(v);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("Ctxt"); w.Uint(p.Ctxt);
  w.Key("Processes"); w.Uint(p.Processes);
  w.Key("ProcsRunning"); w.Uint(p.ProcsRunning);
  w.Key("ProcsBlocked"); w.Uint(p.ProcsBlocked);
  w.EndObject();
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// A debugging knob: the new value goes into the live record whole, is logged, and is answered.
Handler Knob(const char* name, SharedString GlobalConfig::*field_of_root,
             SharedString TransferConfig::*field_of_transfer) {
  return [=](const Request& req, Response& resp) {
    // The addr query is the new value and replaces the setting whole.
    std::string addr = req.Query("addr");
    auto cfg = Config();
    // A null field_of_root selects the member of the transfer section instead.
    if (field_of_root) {
      ((*cfg).*field_of_root).Set(addr);
    } else {
      (cfg->transfer.*field_of_transfer).Set(addr);
    }
    // The change is logged as a warning with the caller's address, so that it can be traced.
    WARNF("[http][router] debug knob %s set to \"%s\" by %s", name, QuoteForLog(addr, 512),
          req.remote_addr);
    resp.Json(200, JsonString(addr));
  };
}

}  // namespace

std::string RouteIndexJson() {
  // A std::map, so the keys come out sorted rather than in the order listed.
  const std::map<std::string, std::string> index = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : index) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

std::string VersionJson() {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("commitNo"); w.String(BuildCommit());
  w.Key("status"); w.String("running");
  w.Key("version"); w.String(kVersion);
  w.EndObject();
  return out;
}

std::string DiskCacheJson() {
  DiskStatsMap m = GetDiskStats();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [dev, pair] : m) {
    w.Key(dev);
    w.BeginArray();
    // Each device's records are written in order, and a missing one is written as null.
    for (const auto& rec : pair) {
      if (rec) {
        WriteDiskStats(w, *rec);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string ProcCacheJson() {
  auto readings = GetProcStats();
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const auto& p : readings) {
    // A reading with no CPUs is written as null.
    if (p.Cpus.empty()) {
      w.Null();
    } else {
      WriteProcStat(w, p);
    }
  }
  w.EndArray();
  return out;
}

void MetricsAnswer(const Request& req, Response& resp) {
  auto start = std::chrono::steady_clock::now();
  Exposition e = RenderMetrics(req.Header("Accept"), req.Header("Accept-Encoding"));
  resp.status = 200;
  resp.content_type = e.content_type;
  if (!e.content_encoding.empty()) resp.headers.emplace_back("Content-Encoding", e.content_encoding);
  // The form depends on both request headers: caches must keep one answer per pair.
  resp.headers.emplace_back("Vary", "Accept, Accept-Encoding");
  resp.body = std::move(e.body);
  // The request's size as the client sent it: request line, headers and body.
  double req_bytes = static_cast<double>(req.method.size() + req.path.size() + req.query.size());
  for (const auto& [k, v] : req.headers) req_bytes += static_cast<double>(k.size() + v.size());
  // The body counts only when the request declared a positive Content-Length.
  if (req.content_length > 0) req_bytes += static_cast<double>(req.content_length);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Recorded as status 200, since this handler has no failing path.
  ObserveMetricsRequest(200, req.method, took.count(), req_bytes,
                        static_cast<double>(resp.body.size()));
}

void AddInfoRoutes(RouteTable& t) {
  // Access levels differ per route: configuration, reload and the debug knobs take kControl,
  // health takes kLocal, and the rest take kOpen.
  t.Add("GET", "/api", Access::kOpen,
        [](const Request&, Response& r) { r.Json(200, RouteIndexJson()); });
  t.Add("GET", "/api/version", Access::kOpen,
        [](const Request&, Response& r) { r.Json(200, VersionJson()); });
  t.Add("GET", "/api/config", Access::kControl,
        [](const Request&, Response& r) { r.Json(200, ConfigToJson(*Config())); });
  t.Add("GET", "/api/collect", Access::kOpen,
        [](const Request&, Response& r) { r.Json(200, MetricOverviewJson()); });
  t.Add("GET", "/api/stats", Access::kOpen,
        [](const Request&, Response& r) { r.Json(200, ::StatsJson()); });
  t.Add("GET", "/api/metrics", Access::kOpen, MetricsAnswer);
  // Local callers only: the reasons name settings, addresses and the upstream's state.
  t.Add("GET", "/api/health", Access::kLocal, [](const Request&, Response& r) {
    auto checks = EvaluateHealth(ReadHealthFacts());
    // Returns 503 when any check fails, so a load check can act on the status alone; the body
    // names which checks failed.
    r.Json(Healthy(checks) ? 200 : 503, HealthJson(checks));
  });
  t.Add("GET", "/api/cache", Access::kOpen, [](const Request& req, Response& r) {
    std::string type = req.Query("type");
    if (type == "disk") {
      r.Json(200, DiskCacheJson());
    } else if (type == "proc") {
      r.Json(200, ProcCacheJson());
    } else {
      // An unknown or missing type still gets 200, with a JSON string as the body.
      r.Json(200, JsonString("No this Map"));
    }
  });
  t.Add("GET", "/api/reload", Access::kControl, [](const Request& req, Response& r) {
    // The reload is logged only when it succeeds.
    if (auto s = ReloadConfig(); !s) {
      r.Text(500, "reload failed, the running configuration is kept: " + s.error().text);
      return;
    }
    WARNF("[http][router] configuration reloaded from %s by %s", ConfigFile(), req.remote_addr);
    r.Text(200, "ok");
  });
  t.Add("GET", "/debug/transfer", Access::kControl,
        Knob("transfer.ns", nullptr, &TransferConfig::ns));
  t.Add("GET", "/debug/zk", Access::kControl, Knob("zk", &GlobalConfig::zk, nullptr));
}

}  // namespace http
