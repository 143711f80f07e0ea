/*
 * Turns /proc/stat text into per-CPU tick counters and converts two successive readings into
 * percentage shares. ParseProcStat fills a ProcStat, and CpuStatHistory keeps the newest two
 * behind a shared mutex: Update and Push write, while Metrics, Get and Prepared read. Metrics
 * yields nothing until two pushes have happened. It skips a CPU that is absent from the older
 * reading, whose counters went backwards, or whose shares come out NaN. One heap-allocated history
 * serves the whole process through the free functions at the end.
 */
#include "funcs/cpu.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "common/format.h"
#include "funcs/gauges.h"
#include "common/file/file.h"
#include "toolkits/sys/fields.h"
#include "log/log.h"

std::string CpuUsage::String() const {
  return Sprintf(
      "{User:%d, Nice:%d, System:%d, Idle:%d, Iowait:%d, Irq:%d, SoftIrq:%d, Steal:%d, Guest:%d, "
      "Total:%d}",
      User, Nice, System, Idle, Iowait, Irq, SoftIrq, Steal, Guest, Total);
}

// Printed like a Go map, "map[cpu:{...} cpu0:{...}]", in key order because Cpus is a std::map.
std::string ProcStat::String() const {
  std::string cpus = "map[";
  bool first = true;
  for (const auto& [k, v] : Cpus) {
    if (!first) cpus += ' ';
    first = false;
    cpus += k;
    cpus += ':';
    cpus += v.String();
  }
  cpus += ']';
  return Sprintf("{Cpus:%v, Ctxt:%d, Processes:%d, ProcsRunning:%d, ProcsBlocking:%d}", cpus, Ctxt,
                 Processes, ProcsRunning, ProcsBlocked);
}

namespace {

// fields[0] is the key, so value i lands in slot i-1. An unparsable value is skipped but still
// uses up its position, so the later values stay in their slots. Example: "cpu 10 0 5 85 0 0 0 0 2
// 1" gives User 10, System 5, Idle 85 and Guest 2. Total is 101, because guest is left out and the
// tenth value counts in Total only.
CpuUsage ParseCpuFields(const std::vector<std::string_view>& fields) {
  CpuUsage u;
  uint64_t* slots[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                       &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t i = 1; i < fields.size(); ++i) {
    uint64_t v = 0;
    if (!ParseUint64(fields[i], v)) {
      WARN("[funcs][parseCpuFields] strconv.ParseUint failed:",
           Sprintf("strconv.ParseUint: parsing %q: invalid syntax", fields[i]));
      continue;
    }
    size_t idx = i - 1;  // value i is field i+1
    if (idx < 9) *slots[idx] = v;
    if (idx != 8) u.Total += v;
  }
  return u;
}

// An unparsable value becomes 0 without a log.
uint64_t UintOrZero(std::string_view s) {
  uint64_t v = 0;
  return ParseUint64(s, v) ? v : 0;
}

struct Shares {
  // Percentages of the interval's total ticks; usage is everything except idle.
  double usage, idle, iowait, irq, softirq, user, nice, system, steal, guest;
};

// The ten shares of key between the two readings; c is the newest.
Shares ComputeShares(const CpuUsage& c, const CpuUsage& p) {
  // The caller must first rule out backwards counters, or the unsigned differences would wrap.
  // With no tick between the readings dt is 0 and every share is NaN, which Metrics filters out.
  // Example: Total going from 1000 to 1100 and Idle from 800 to 870 give dt 100, idle 70 and usage
  // 30.
  double dt = static_cast<double>(c.Total - p.Total);
  auto share = [dt](uint64_t cur, uint64_t prev) {
    return 100 * static_cast<double>(cur - prev) / dt;
  };
  Shares s;
  s.usage = 100 * (dt - static_cast<double>(c.Idle - p.Idle)) / dt;
  s.idle = share(c.Idle, p.Idle);
  // WentBackwards does not check iowait, so a drop in it is clamped to 0 here instead of wrapping.
  if (p.Iowait > c.Iowait) {
    WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
         "procStatHistory[1].Cpu.Iowait");
    s.iowait = 0;
  } else {
    s.iowait = share(c.Iowait, p.Iowait);
  }
  s.irq = share(c.Irq, p.Irq);
  s.softirq = share(c.SoftIrq, p.SoftIrq);
  s.user = share(c.User, p.User);
  s.nice = share(c.Nice, p.Nice);
  s.system = share(c.System, p.System);
  s.steal = share(c.Steal, p.Steal);
  s.guest = share(c.Guest, p.Guest);
  return s;
}

// True when a counter other than iowait is lower in c than in p (idle does so on some
// hypervisors and across CPU hotplug): the shares of that interval mean nothing.
bool WentBackwards(const CpuUsage& c, const CpuUsage& p) {
  return c.User < p.User || c.Nice < p.Nice || c.System < p.System || c.Idle < p.Idle ||
         c.Irq < p.Irq || c.SoftIrq < p.SoftIrq || c.Steal < p.Steal || c.Guest < p.Guest ||
         c.Total < p.Total;
}

bool AnyNan(const Shares& s) {
  for (double v : {s.usage, s.idle, s.iowait, s.irq, s.softirq, s.user, s.nice, s.system, s.steal,
                   s.guest}) {
    if (std::isnan(v)) return true;
  }
  return false;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    // The key first: the long lines (intr, softirq: one number per interrupt) are not split.
    const std::string_view key = FirstField(line);
    // Any key starting with "cpu" qualifies: the aggregate line and each cpuN line.
    const bool cpu = key.size() >= 3 && key.substr(0, 3) == "cpu";
    if (!cpu && key != "ctxt" && key != "processes" && key != "procs_running" && key != "procs_blocked") {
      return;
    }
    // The views in fields point into text and are converted to numbers before the next line is
    // split. A line holding only its key is ignored, and a repeated key overwrites the earlier
    // line's values.
    SplitFields(line, fields);
    if (fields.size() < 2) return;
    if (cpu) {
      ps.Cpus[std::string(key)] = ParseCpuFields(fields);
    } else if (key == "ctxt") {
      ps.Ctxt = UintOrZero(fields[1]);
    } else if (key == "processes") {
      ps.Processes = UintOrZero(fields[1]);
    } else if (key == "procs_running") {
      ps.ProcsRunning = UintOrZero(fields[1]);
    } else if (key == "procs_blocked") {
      ps.ProcsBlocked = UintOrZero(fields[1]);
    }
  });
  return ps;
}

// The proc root comes from host, so a host's /proc mounted elsewhere can be read.
Result<ProcStat> CurrentProcStat(const HostPaths& host) {
  auto text = ToString(host.proc + "/stat");
  if (!text) {
    ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.error());
    return text.error();
  }
  return ParseProcStat(*text);
}

Status CpuStatHistory::Update(const HostPaths& host) {
  auto reading = CurrentProcStat(host);
  if (!reading) return reading.error();
  Push(std::move(*reading));
  return OkStatus();
}

void CpuStatHistory::Push(ProcStat n) {
  std::unique_lock lock(psLock);
  // With a full history, a CPU whose Total has not moved since the newest reading would produce an
  // all-zero interval. Example: slots A (Total 100) and B (Total 90) with a new C (Total 100). The
  // new entry becomes A and slot 0 becomes B, so after the shift below the slots hold A and B
  // again. CPUs missing from either stored reading are pushed as read.
  if (filled_ == 2) {
    auto& h0 = procStatHistory[0].Cpus;
    auto& h1 = procStatHistory[1].Cpus;
    for (auto& [key, usage] : n.Cpus) {
      auto i0 = h0.find(key);
      auto i1 = h1.find(key);
      if (i0 == h0.end() || i1 == h1.end()) continue;
      if (usage.Total == i0->second.Total) {
        // No tick since the last refresh: keep the last non-empty interval.
        usage = i0->second;
        i0->second = i1->second;
      }
    }
  }
  // The oldest reading is dropped; filled_ counts up to 2 and stays there.
  procStatHistory[1] = std::move(procStatHistory[0]);
  procStatHistory[0] = std::move(n);
  if (filled_ < 2) ++filled_;
}

std::array<ProcStat, 2> CpuStatHistory::Get() const {
  std::unique_lock lock(psLock);
  // Returns a copy, so the caller keeps no lock afterwards.
  return procStatHistory;
}

bool CpuStatHistory::Prepared() const {
  std::shared_lock lock(psLock);
  return filled_ == 2;
}

// The shared lock is held for the whole pass, gauge updates included, so a Push waits until the
// pass ends.
std::vector<MetricValue> CpuStatHistory::Metrics() const {
  std::vector<MetricValue> out;
  std::shared_lock lock(psLock);
  if (filled_ < 2) return out;
  const auto& cur = procStatHistory[0].Cpus;
  const auto& prev = procStatHistory[1].Cpus;
  // Ten samples per CPU line plus the four threshold samples.
  out.reserve(cur.size() * 10 + 4);
  int h50 = 0, h70 = 0, h85 = 0, h90 = 0;
  for (const auto& [key, c] : cur) {
    auto pi = prev.find(key);
    if (pi == prev.end()) continue;  // brought online since the last refresh
    if (WentBackwards(c, pi->second)) {
      WARNF("[funcs][CpuMetrics] counters of %s went backwards, skipped this pass", key);
      continue;
    }
    Shares s = ComputeShares(c, pi->second);
    if (AnyNan(s)) {
      ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", key, c.Total);
      continue;
    }
    // The aggregate "cpu" line is left out of the threshold counts. The counts are cumulative: a
    // CPU at 92% softirq adds one to all four, one at 60% adds one only to the 50 count.
    if (key != "cpu") {
      if (s.softirq >= 50) ++h50;
      if (s.softirq >= 70) ++h70;
      if (s.softirq >= 85) ++h85;
      if (s.softirq >= 90) ++h90;
    }
    const std::vector<std::string> label{key};
    ProCpuUsage.WithLabelValues(label).Set(s.usage);
    ProCpuIowait.WithLabelValues(label).Set(s.iowait);
    ProCpuIrq.WithLabelValues(label).Set(s.irq);
    ProCpuSoftIrq.WithLabelValues(label).Set(s.softirq);
    ProcCpuIdle.WithLabelValues(label).Set(s.idle);
    ProcCpuUser.WithLabelValues(label).Set(s.user);
    ProcCpuNice.WithLabelValues(label).Set(s.nice);
    ProcCpuSystem.WithLabelValues(label).Set(s.system);
    ProcCpuSteal.WithLabelValues(label).Set(s.steal);
    ProcCpuGuest.WithLabelValues(label).Set(s.guest);
    std::string tag = "cpu=" + key;
    out.push_back(NewMetricValue("sys.host.cpu.usage", "gauge", tag, s.usage));
    out.push_back(NewMetricValue("sys.host.cpu.iowait", "gauge", tag, s.iowait));
    out.push_back(NewMetricValue("sys.host.cpu.irq", "gauge", tag, s.irq));
    out.push_back(NewMetricValue("sys.host.cpu.softirq", "gauge", tag, s.softirq));
    out.push_back(NewMetricValue("sys.host.cpu.idle", "gauge", tag, s.idle));
    out.push_back(NewMetricValue("sys.host.cpu.user", "gauge", tag, s.user));
    out.push_back(NewMetricValue("sys.host.cpu.nice", "gauge", tag, s.nice));
    out.push_back(NewMetricValue("sys.host.cpu.system", "gauge", tag, s.system));
    out.push_back(NewMetricValue("sys.host.cpu.steal", "gauge", tag, s.steal));
    out.push_back(NewMetricValue("sys.host.cpu.guest", "gauge", tag, s.guest));
  }
  // The threshold gauges are labelled "cpu" and are set on every pass, to 0 when no CPU qualifies;
  // their samples carry no tag.
  const std::vector<std::string> all{"cpu"};
  ProCpuSoftIrqHigher50.WithLabelValues(all).Set(h50);
  ProCpuSoftIrqHigher70.WithLabelValues(all).Set(h70);
  ProCpuSoftIrqHigher85.WithLabelValues(all).Set(h85);
  ProCpuSoftIrqHigher90.WithLabelValues(all).Set(h90);
  const std::vector<std::string> none;
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher50", "gauge", none, h50));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher70", "gauge", none, h70));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher85", "gauge", none, h85));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher90", "gauge", none, h90));
  return out;
}

// Built on the first call, thread-safely, and never deleted, so the reference stays valid until
// the process exits.
CpuStatHistory& ProcStatHistory() {
  static auto* h = new CpuStatHistory();
  return *h;
}

Status UpdateCpuStat() { return ProcStatHistory().Update(AgentHost()); }
std::array<ProcStat, 2> GetProcStats() { return ProcStatHistory().Get(); }
bool CpuPrepared() { return ProcStatHistory().Prepared(); }
CollectorResult CpuMetrics() { return ProcStatHistory().Metrics(); }
