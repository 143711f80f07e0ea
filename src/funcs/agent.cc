/*
 * Builds the agent's self-monitoring samples: its own and its updater's CPU and memory, whether
 * the plugin download address answers, the running retry counters, and the size of the spool
 * directory. Each collector sets the matching Prometheus gauges and returns the same values as
 * untagged samples. The overloads without arguments take their inputs from the configuration or
 * from fixed paths. The spool size comes from an nftw walk whose total is kept in a thread-local
 * variable.
 */
#include "funcs/agent.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "funcs/process.h"
#include "funcs/process_match.h"
#include "log/log.h"
#include "log/rate_limit.h"

// Process-wide totals that this file only reads and never resets, so AgentRetry reports counts
// since start.
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

CollectorResult AgentMetrics(const std::string& update_pattern) {
  const int32_t self = static_cast<int32_t>(::getpid());
  double cpu = 0;
  // A failed CPU reading is logged and reported as 0, while a failed memory reading below falls
  // back to 0 without a log.
  if (auto c = getProcessStat(self)) {
    cpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.error());
  }
  auto m = GetMemUsage(self);
  const double mem = m ? *m : 0;
  ProAgentStatus.WithLabelValues({"cpu"}).Set(cpu);
  ProAgentStatus.WithLabelValues({"memory"}).Set(mem);
  ProAgentStatus.WithLabelValues({"alive"}).Set(1);
  const std::vector<std::string> none;
  std::vector<MetricValue> out{
      NewMetricValue("sys.host.agent.alive", "gauge", none, 1),
      NewMetricValue("sys.host.agent.cpu.usage", "gauge", none, cpu),
      NewMetricValue("sys.host.agent.memory.used", "gauge", none, mem),
  };
  auto upid = getPid(update_pattern);
  int32_t u = 0;
  // Only a leading number that fits in int32 is parsed from the pid text. When it cannot be
  // parsed, the lookup result is replaced by an invalid-syntax error, so both kinds of failure
  // take the logging path below.
  if (upid && std::from_chars(upid->data(), upid->data() + upid->size(), u).ec != std::errc{}) {
    upid = Error(Errc::kInvalid, Sprintf("strconv.Atoi: parsing %q: invalid syntax", *upid));
  }
  if (!upid) {
    // Hosts without an updater fail here every pass: one line per error text every few minutes.
    static LogLimiter limiter;
    if (auto held = limiter.Allow(upid.error().text)) {
      ERROR("[funcs][AgentMetrics] get agent update pid failed:", upid.error().text + RepeatNote(*held));
    }
    // Without an updater pid only the three agent samples are returned, and the updater gauges
    // keep the values they last had.
    return out;
  }
  double ucpu = 0;
  if (auto c = getProcessStat(u)) {
    ucpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", c.error());
  }
  auto um = GetMemUsage(u);
  const double umem = um ? *um : 0;
  ProAgentUpdateStatus.WithLabelValues({"cpu"}).Set(ucpu);
  ProAgentUpdateStatus.WithLabelValues({"mem"}).Set(umem);
  out.push_back(NewMetricValue("sys.host.agentupdate.cpu.usage", "gauge", none, ucpu));
  out.push_back(NewMetricValue("sys.host.agentupdate.memory.used", "gauge", none, umem));
  return out;
}

CollectorResult AgentMetrics() { return AgentMetrics(kAgentUpdatePath); }

CollectorResult AgentAddrResolution(const std::string& url) {
  // Inverted flag: 0 when the address answers in time, 1 when it does not.
  const double value = CheckAddr(url) ? 0 : 1;
  ProAgentAddrResolution.Set(value);
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.agent.addr.resolution", "gauge", std::vector<std::string>{}, value)};
}

CollectorResult AgentAddrResolution() { return AgentAddrResolution(Config()->plugin.wget); }

CollectorResult AgentRetry() {
  const double retry = static_cast<double>(TransferRetryNum.load());
  const double gray = static_cast<double>(TransferGrayRetryNum.load());
  ProAgentRetry.Set(retry);
  ProAgentRetryGray.Set(gray);
  const std::vector<std::string> none;
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.agent.retry", "gauge", none, retry),
      NewMetricValue("sys.host.agent.gray.retry", "gauge", none, gray),
  };
}

namespace {

// nftw keeps no context: the walk's running total lives here for the walk's duration.
thread_local uint64_t walk_total = 0;

// FTW_NS means stat failed and st holds nothing usable, so that entry adds nothing. Every other
// entry adds its st_size, directories and symbolic links included. Returning 0 keeps the walk
// going.
int AddSize(const char*, const struct stat* st, int type, FTW*) {
  if (type != FTW_NS) walk_total += static_cast<uint64_t>(st->st_size);
  return 0;
}

}  // namespace

Result<uint64_t> DirApparentSize(const std::string& dir) {
  // Reset first, because the variable is thread_local and still holds the previous walk's total on
  // this thread.
  walk_total = 0;
  // 16 is the most descriptors nftw may hold open, and FTW_PHYS reports symbolic links instead of
  // following them. AddSize always returns 0, so a nonzero result here is nftw's own failure, with
  // errno set.
  if (::nftw(dir.c_str(), AddSize, 16, FTW_PHYS) != 0) {
    int e = errno;
    return Error(e == ENOENT ? Errc::kNotFound : Errc::kIo,
                 Sprintf("walk %s: %s", dir, std::strerror(e)));
  }
  return walk_total;
}

CollectorResult FilledDataMetrics(const std::string& datadir) {
  double volume = 0;
  struct stat st;
  // An empty datadir, or one that cannot be stat'ed, reports 0 without a log; only a failed walk
  // is logged.
  if (!datadir.empty() && ::stat(datadir.c_str(), &st) == 0) {
    if (auto size = DirApparentSize(datadir)) {
      // Integer division truncates to whole MiB before the conversion: 3,145,727 bytes gives 3071
      // KiB and then 2.
      volume = static_cast<double>(*size / 1024 / 1024);
    } else {
      ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", size.error());
    }
  }
  ProFillDataVolume.Set(volume);
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.filled.data.volume", "gauge", std::vector<std::string>{}, volume)};
}

CollectorResult FilledDataMetrics() { return FilledDataMetrics(Config()->resend.datadir); }
