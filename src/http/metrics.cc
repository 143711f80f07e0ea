/*
 * Registers and renders the agent's Prometheus metrics. There are three groups: request metrics
 * built lazily as function-local statics, process metrics computed from the agent's own procfs
 * entries under the host paths, and pipeline counters read through plain functions.
 * RegisterMetrics registers them in a fixed order, stopping at the first error. The ValueFunc
 * collectors it creates are moved into a process-lifetime vector before their raw pointers go to
 * the registry. RenderMetrics encodes a registry in the negotiated format and may gzip it, and
 * ObserveMetricsRequest feeds the request metrics after each answer.
 */
#include "http/metrics.h"

#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "cache/spool.h"
#include "funcs/gauges.h"
#include "funcs/kernel_log.h"
#include "grpc/stats.h"
#include "prom/exposition.h"
#include "toolkits/sys/self_process.h"

namespace {

// Constant label shared by the counter and the three summaries, so each of their series carries
// handler="prometheus".
const prom::ConstLabels kHandlerLabel = {{"handler", "prometheus"}};

// Quantile objectives of the request summaries: quantile -> allowed rank error.
const prom::Objectives kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// Function-local static built on first call, so RegisterMetrics and ObserveMetricsRequest reach
// the same collector. Its label values come in the order code, then method, which is the order Inc
// receives them.
prom::CounterVec& RequestsTotal() {
  static prom::CounterVec c("http_requests_total", "Total number of HTTP requests made.",
                            {"code", "method"}, kHandlerLabel);
  return c;
}

// One place for the label and objectives, so the three summaries differ only in name and help.
prom::Summary::Opts SummaryOpts(const char* name, const char* help) {
  return prom::Summary::Opts{name, help, kHandlerLabel, kObjectives};
}

prom::Summary& RequestDuration() {
  static prom::Summary s(
      SummaryOpts("http_request_duration_seconds", "The HTTP request latencies in seconds."));
  return s;
}

prom::Summary& RequestSize() {
  static prom::Summary s(SummaryOpts("http_request_size_bytes", "The HTTP request sizes in bytes."));
  return s;
}

prom::Summary& ResponseSize() {
  static prom::Summary s(
      SummaryOpts("http_response_size_bytes", "The HTTP response sizes in bytes."));
  return s;
}

// Owner of the process-metric and pipeline collectors (a registry never owns its
// collectors); they live as long as the process. Guarded by process_collectors_mu.
std::mutex process_collectors_mu;
// Keeps the owned collectors alive for the whole process so the raw pointers held by the registry
// stay valid. Each element is a unique_ptr, so a collector's address does not change when the
// vector reallocates.
std::vector<std::unique_ptr<prom::ValueFunc>>& ProcessCollectors() {
  static std::vector<std::unique_ptr<prom::ValueFunc>> v;
  return v;
}

// The standard process metrics of the agent process, read at each rendering; a figure that
// cannot be read leaves its family out.
std::vector<std::unique_ptr<prom::ValueFunc>> ProcessMetrics(const HostPaths& host) {
  std::vector<std::unique_ptr<prom::ValueFunc>> out;
  auto add = [&](const char* name, const char* help, prom::MetricType type,
                 std::function<std::optional<double>()> fn) {
    out.push_back(std::make_unique<prom::ValueFunc>(name, help, type, std::move(fn)));
  };
  using prom::MetricType;
  add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::kCounter, [host]() -> std::optional<double> {
        auto s = ReadSelfStat(host);
        if (!s) return std::nullopt;
        // Converts clock ticks to seconds. For example, Utime 250 plus Stime 50 with 100 ticks per
        // second gives 3.0.
        return static_cast<double>(s->Utime + s->Stime) / kTicksPerSecond;
      });
  add("process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
      [host]() -> std::optional<double> {
        auto n = CountSelfFds(host);
        if (!n) return std::nullopt;
        return static_cast<double>(*n);
      });
  add("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
      [host]() -> std::optional<double> {
        auto l = ReadSelfLimits(host);
        if (!l) return std::nullopt;
        return static_cast<double>(l->max_open_files);
      });
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
      [host]() -> std::optional<double> {
        auto s = ReadSelfStat(host);
        if (!s) return std::nullopt;
        return static_cast<double>(s->VsizeBytes);
      });
  add("process_virtual_memory_max_bytes",
      "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
      [host]() -> std::optional<double> {
        auto l = ReadSelfLimits(host);
        if (!l) return std::nullopt;
        return static_cast<double>(l->max_address_space);
      });
  add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
      [host]() -> std::optional<double> {
        auto s = ReadSelfStat(host);
        if (!s) return std::nullopt;
        // Resident pages times the page size. For example, 1000 pages of 4096 bytes give 4096000.
        return static_cast<double>(s->RssPages) * static_cast<double>(sysconf(_SC_PAGESIZE));
      });
  add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::kGauge, [host]() -> std::optional<double> {
        auto s = ReadSelfStat(host);
        auto boot = ReadBootTime(host);
        // Needs both readings. The start time is the boot time in seconds plus the process start
        // ticks converted to seconds: boot 1000 with StartTime 500 at 100 ticks per second gives
        // 1005.
        if (!s || !boot) return std::nullopt;
        return static_cast<double>(*boot) +
               static_cast<double>(s->StartTime) / kTicksPerSecond;
      });
  return out;
}

// The data pipeline's loss and retry counters and the spool's size, read at each rendering.
std::vector<std::unique_ptr<prom::ValueFunc>> PipelineMetrics() {
  std::vector<std::unique_ptr<prom::ValueFunc>> out;
  // Takes a plain function pointer; the captureless lambda for send retries converts to one. The
  // wrapper never yields nullopt, so these families always appear.
  auto add = [&](const char* name, const char* help, prom::MetricType type, int64_t (*fn)()) {
    out.push_back(std::make_unique<prom::ValueFunc>(
        name, help, type, [fn]() -> std::optional<double> { return static_cast<double>(fn()); }));
  };
  using prom::MetricType;
  add("agent_spool_dropped_samples_total",
      "Samples the spool removed to stay within resend.maxsize and resend.minfree, or dropped "
      "because their batch did not fit.",
      MetricType::kCounter, GetSpoolDroppedNum);
  add("agent_spool_lost_samples_total",
      "Samples that could not be written to the spool (no directory, a file that cannot be "
      "opened, a failed write such as a full disk).",
      MetricType::kCounter, GetSpoolLostNum);
  add("agent_spool_expired_samples_total",
      "Unsent samples of spool files deleted because they reached resend.retentiontime.",
      MetricType::kCounter, GetSpoolExpiredNum);
  add("agent_spool_bytes", "Bytes of spool files across the spool directories.",
      MetricType::kGauge, GetSpoolBytes);
  add("agent_kernel_log_capped_hits_total",
      "Kernel-log hits beyond collector.kernellog.maxhits per rule and interval, counted "
      "instead of sent as samples.",
      MetricType::kCounter, GetKernelLogCappedNum);
  add("agent_send_retries_total",
      "Retried sends of a batch to the main transfer service (the sender's and the spool "
      "replay's).",
      MetricType::kCounter, [] { return TransferRetryNum.load(std::memory_order_relaxed); });
  return out;
}

}  // namespace

Status RegisterMetrics(prom::Registry& registry, const HostPaths& host) {
  // The first failure returns at once, leaving every later collector unregistered.
  if (auto st = RegisterExportedGauges(registry); !st) return st;
  for (prom::Collector* c : {static_cast<prom::Collector*>(&TransferConnCreateNums()),
                             static_cast<prom::Collector*>(&HbsConnCreateNums())}) {
    if (auto st = registry.Register(c); !st) return st;
  }
  auto owned = ProcessMetrics(host);
  for (auto& c : PipelineMetrics()) owned.push_back(std::move(c));
  for (auto& c : owned) {
    // Takes the raw pointer before the move; moving the unique_ptr leaves the object where it is,
    // so p stays valid.
    prom::Collector* p = c.get();
    {
      // The lock covers only the push into the owner vector, not the registry call.
      std::lock_guard lock(process_collectors_mu);
      ProcessCollectors().push_back(std::move(c));
    }
    // If Register fails here, the collector is still owned by ProcessCollectors.
    if (auto st = registry.Register(p); !st) return st;
  }
  for (prom::Collector* c : {static_cast<prom::Collector*>(&RequestsTotal()),
                             static_cast<prom::Collector*>(&RequestDuration()),
                             static_cast<prom::Collector*>(&RequestSize()),
                             static_cast<prom::Collector*>(&ResponseSize())}) {
    if (auto st = registry.Register(c); !st) return st;
  }
  return OkStatus();
}

Status RegisterMetrics() { return RegisterMetrics(prom::DefaultRegistry(), AgentHost()); }

Exposition RenderMetrics(const prom::Registry& registry, std::string_view accept,
                         std::string_view accept_encoding) {
  Exposition e;
  // The format depends on Accept alone, and the content type follows from that format.
  prom::Format f = prom::Negotiate(accept);
  e.content_type = prom::ContentType(f);
  prom::Encode(registry, f, e.body);
  if (prom::AcceptsGzip(accept_encoding)) {
    // A failed compression answers uncompressed: the client accepts identity too.
    if (auto z = prom::Gzip(e.body); z.ok()) {
      e.body = std::move(*z);
      e.content_encoding = "gzip";
    }
  }
  return e;
}

Exposition RenderMetrics(std::string_view accept, std::string_view accept_encoding) {
  return RenderMetrics(prom::DefaultRegistry(), accept, accept_encoding);
}

void ObserveMetricsRequest(int code, std::string_view method, double seconds, double req_bytes,
                           double resp_bytes) {
  std::string m(method);
  // Lower-cases the method so "GET" and "get" share the label value "get". The code is sent as a
  // decimal string, for example 200 becomes "200".
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  RequestsTotal().Inc({std::to_string(code), m});
  RequestDuration().Observe(seconds);
  RequestSize().Observe(req_bytes);
  ResponseSize().Observe(resp_bytes);
}
