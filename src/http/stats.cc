/*
 * Builds the statistics table and renders it as JSON. setStatsuntime takes statsLocker and fills
 * one section map after another through Section, which appends kStatsKeySuffix to each key and
 * stores the value as ready-made JSON text. Counters are read from their owners as each value is
 * placed, so the table is not one atomic snapshot. Plugin figures come through getters installed
 * by SetPluginStatsSource, copied under their own mutex before use. Process figures come from the
 * process's stat record and the boot time, and StatsTableToJson splices the stored texts in
 * unchanged.
 */
#include "http/stats.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cache/spool.h"
#include "common/format.h"
#include "common/json.h"
#include "cron/collect.h"
#include "funcs/kernel_log.h"
#include "grpc/pool.h"
#include "grpc/stats.h"
#include "toolkits/sys/self_process.h"

namespace {

std::mutex statsLocker;  // serialises table builds

std::mutex plugin_source_mu;
PluginStatsSource plugin_source;  // guarded by plugin_source_mu

// Returns a copy, so the getters run after plugin_source_mu is released and a slow getter never
// blocks SetPluginStatsSource.
PluginStatsSource PluginSource() {
  std::lock_guard lock(plugin_source_mu);
  return plugin_source;
}

std::string IntJson(int64_t v) { return std::to_string(v); }

// Goes through JsonWriter so doubles follow the writer's number format, the same one Raw values
// are spliced next to.
std::string DoubleJson(double v) {
  std::string out;
  JsonWriter(out).Double(v);
  return out;
}

// Map keys come out in the map's iteration order; vector<string> values become arrays of strings,
// and any other mapped type is written with Int.
template <class M>
std::string MapJson(const M& m) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    if constexpr (std::is_same_v<typename M::mapped_type, std::vector<std::string>>) {
      w.BeginArray();
      for (const auto& s : v) w.String(s);
      w.EndArray();
    } else {
      w.Int(v);
    }
  }
  w.EndObject();
  return out;
}

// An unset getter gives an empty map, so its key is still placed, with the value {}.
std::map<std::string, int64_t> Call(const std::function<std::map<std::string, int64_t>()>& f) {
  return f ? f() : std::map<std::string, int64_t>{};
}

// Places one value: key is the name without the common label suffix.
class Section {
 public:
  // t[name] creates the section even if nothing is put into it. m_ refers into t, so a Section
  // must not outlive the table it was built on.
  Section(StatsTable& t, const std::string& name) : m_(t[name]) {}
  void Put(const std::string& key, std::string json) {
    // Put("x", "3") stores the text 3 under the key x followed by the label suffix.
    m_[key + kStatsKeySuffix] = std::move(json);
  }

 private:
  std::map<std::string, std::string>& m_;
};

}  // namespace

void SetPluginStatsSource(PluginStatsSource src) {
  std::lock_guard lock(plugin_source_mu);
  plugin_source = std::move(src);
}

Result<uint32_t> GetMemUsage(const HostPaths& host) {
  auto s = ReadSelfStat(host);
  if (!s) return s.error();
  // RSS pages are clamped at zero before the unsigned multiply. 25600 pages of 4096 bytes give
  // 104857600 bytes, and the shift by 20 gives 100 MiB.
  uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(s->RssPages, 0)) *
                   static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return static_cast<uint32_t>(bytes >> 20);
}

namespace {

// Start time in seconds since the epoch with the fraction of the start offset kept.
Result<double> StartSeconds(const HostPaths& host, PidStat* stat) {
  auto s = ReadSelfStat(host);
  if (!s) return s.error();
  auto boot = ReadBootTime(host);
  if (!boot) return boot.error();
  if (stat) *stat = *s;
  return static_cast<double>(*boot) + static_cast<double>(s->StartTime) / kTicksPerSecond;
}

}  // namespace

Result<double> GetCPUPercent(const HostPaths& host) {
  PidStat s;
  // The same stat record gives both the start time and the busy ticks, so the two figures agree.
  auto start = StartSeconds(host, &s);
  if (!start) return start.error();
  double now = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  double elapsed = now - *start;
  // Guards against a wall clock at or behind the start time, which would divide by zero or give a
  // negative share.
  if (elapsed <= 0) return 0.0;
  // 3 s of user and system time over 600 s elapsed gives 0.50.
  double busy = static_cast<double>(s.Utime + s.Stime) / kTicksPerSecond;
  // Rounded by printing with two decimals and reading the text back.
  std::string text = Sprintf("%.2f", 100 * busy / elapsed);
  return std::strtod(text.c_str(), nullptr);
}

Result<std::time_t> GetCreateTime(const HostPaths& host) {
  auto start = StartSeconds(host, nullptr);
  if (!start) return start.error();
  // floor keeps whole seconds: 1002.5 gives 1002.
  return static_cast<std::time_t>(std::floor(*start));
}

std::string FormatRfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is the offset east of UTC in seconds: 19800 gives +05:30, and -3600 gives -01:00.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
    out += zone;
  }
  return out;
}

StatsTable setStatsuntime(const HostPaths& host) {
  std::lock_guard lock(statsLocker);
  StatsTable t;
  {
    Section s(t, "transferconninfo");
    s.Put("talvex.create.grpc.transfer.connections", IntJson(TransferCreateGrpcConnections.load()));
    s.Put("talvex.current.grpc.transfer.connections.num", MapJson(GGrpcCache().GetConnNums()));
    s.Put("talvex.current.grpc.transfer.connections.time", MapJson(GGrpcCache().GetConnInfo()));
  }
  {
    Section s(t, "hbsconninfo");
    s.Put("talvex.create.grpc.hbs.connections", IntJson(HbsCreateGrpcConnections.load()));
    s.Put("talvex.current.grpc.hbs.connections.num", MapJson(HbsGrpcCache().GetConnNums()));
    s.Put("talvex.current.grpc.hbs.connections.time", MapJson(HbsGrpcCache().GetConnInfo()));
  }
  CollectCounters& built = BuiltInCounters();
  {
    Section s(t, "buildin");
    s.Put("talvex.collect.build.in.data", IntJson(built.BuiltInProcesNum.load()));
    s.Put("talvex.collect.build.current.latency", IntJson(built.BuiltInCurrentLatency.load()));
    s.Put("talvex.collect.build.max.latency", IntJson(built.BuiltInMaxLatency.load()));
  }
  // The getters are copied once, so every plugin key uses the same set even if
  // SetPluginStatsSource runs during the build.
  PluginStatsSource plugins = PluginSource();
  // Each call asks processed() again, so total, failed and plugin figures can each see a different
  // count.
  auto plugin_num = [&]() -> int64_t { return plugins.processed ? plugins.processed() : 0; };
  {
    Section s(t, "plugin");
    s.Put("talvex.collect.plugin.current.latency", MapJson(Call(plugins.current_latency)));
    s.Put("talvex.collect.plugin.max.latency", MapJson(Call(plugins.max_latency)));
    s.Put("talvex.collect.plugin.failed.num", MapJson(Call(plugins.failed)));
  }
  {
    Section s(t, "data");
    s.Put("talvex.collect.total.data", IntJson(built.BuiltInProcesNum.load() + plugin_num()));
    s.Put("talvex.collect.success.data", IntJson(TransferSuccessNum.load()));
    // More acknowledged than produced (a spool replay) still gives a non-negative figure.
    int64_t diff = built.BuiltInProcesNum.load() + plugin_num() - TransferSuccessNum.load();
    // 10 produced and 12 acknowledged gives diff -2, which is written as 2.
    s.Put("talvex.collect.failed.data", DoubleJson(std::fabs(static_cast<double>(diff))));
    s.Put("talvex.collect.plugin.data", IntJson(plugin_num()));
    s.Put("talvex.retry.request", IntJson(TransferRetryNum.load()));
    s.Put("talvex.gray.retry.request", IntJson(TransferGrayRetryNum.load()));
    s.Put("talvex.fill.point.unmarshall.failed.nums", IntJson(GetUnmarshalFailedNum()));
    // The spool's losses: samples removed or refused to keep its bounds (SpoolDroppedNum),
    // samples that could not be written (SpoolLostNum).
    s.Put("talvex.spool.dropped.nums", IntJson(GetSpoolDroppedNum()));
    s.Put("talvex.spool.lost.nums", IntJson(GetSpoolLostNum()));
    // Unsent samples of spool files deleted at resend.retentiontime.
    s.Put("talvex.spool.expired.nums", IntJson(GetSpoolExpiredNum()));
    // Kernel-log hits beyond collector.kernellog.maxhits, counted instead of sent.
    s.Put("talvex.kernel.log.capped.nums", IntJson(GetKernelLogCappedNum()));
  }
  {
    Section s(t, "thirdpart");
    s.Put("talvex.thirdpart.success.data", IntJson(ThirdPartSuccessNum.load()));
    s.Put("talvex.thirdpart.failed.req", IntJson(ThirdPartFailedNum.load()));
    s.Put("talvex.thirdpart.invalid.points", IntJson(ThirdPartInvalidPoints.load()));
    s.Put("talvex.thirdpart.transfer.current.latency", IntJson(ThirdPartCurrentLatency.load()));
    s.Put("talvex.thirdpart.transfer.max.latency", IntJson(ThirdPartMaxLatency.load()));
    s.Put("talvex.thirdpart.gray.success.data", IntJson(ThirdPartGraySuccessNum.load()));
    s.Put("talvex.thirdpart.gray.transfer.current.latency",
          IntJson(ThirdPartGrayCurrentLatency.load()));
    s.Put("talvex.thirdpart.gray.transfer.max.latency", IntJson(ThirdPartGrayMaxLatency.load()));
    s.Put("talvex.thirdpart.gray.failed.req", IntJson(ThirdPartGrayFailedNum.load()));
    s.Put("talvex.thirdpart.gray.invalid.points", IntJson(ThirdPartGrayInvalidPoints.load()));
  }
  {
    Section s(t, "transfer");
    s.Put("talvex.collect.transfer.current.latency", IntJson(TransferCurrentLatency.load()));
    s.Put("talvex.collect.transfer.max.latency", IntJson(TransferMaxLatency.load()));
  }
  {
    Section s(t, "proc");
    s.Put("talvex.collect.LastUploadTime", IntJson(built.LastUploadTime.load()));
    if (auto mem = GetMemUsage(host)) s.Put("talvex.collect.memUsage(m)", IntJson(*mem));
    if (auto cpu = GetCPUPercent(host)) s.Put("talvex.collect.cpuPercent", DoubleJson(*cpu));
    auto stat = ReadSelfStat(host);
    // An unreadable stat, or a zero thread count, still reports 1.
    int64_t tasks = stat ? stat->NumThreads : 1;
    s.Put("talvex.collect.tasks", IntJson(std::max<int64_t>(tasks, 1)));
    if (auto start = GetCreateTime(host)) {
      std::string text;
      // The only string value: JsonWriter quotes and escapes it, unlike the bare numbers.
      JsonWriter(text).String(FormatRfc3339Local(*start));
      s.Put("talvex.collect.startTime", std::move(text));
    }
  }
  return t;
}

// Raw inserts each stored text verbatim, so every value placed in the table must already be valid
// JSON. Sections and keys follow std::map's byte order.
std::string StatsTableToJson(const StatsTable& t) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [section, values] : t) {
    w.Key(section);
    w.BeginObject();
    for (const auto& [key, json] : values) {
      w.Key(key);
      w.Raw(json);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::string StatsJson() { return StatsTableToJson(setStatsuntime(AgentHost())); }
