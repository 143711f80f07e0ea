#include "funcs/process.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "common/file/file.h"
#include "common/format.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/net_sockets.h"
#include "toolkits/sys/proc_pid.h"

namespace {

constexpr int kThreadThreshold = 5;      // new pids while active before a name sleeps
constexpr int64_t kSleepTagSeconds = 180;  // pid -1 in tags this long after the last sleep
constexpr int64_t kPidTtl = 3600, kPidSweep = 7200;
constexpr int64_t kRecordTtl = 28800, kRecordSweep = 86400;

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

const std::string& TypeName(int32_t type) {
  static const std::string kNone;
  auto it = ProcessType().find(type);
  return it == ProcessType().end() ? kNone : it->second;
}

// "[a b c]", a list as the log lines show it.
std::string ListText(const std::vector<std::string>& v, size_t from = 0) {
  std::string out = "[";
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

std::string MonitorText(const MonitorProcess& m) {
  return Sprintf("{ProcessName:%s ProcessType:%d}", m.ProcessName, m.ProcessType);
}

}  // namespace

const std::map<int, std::string>& ProcessType() {
  static const auto* m = new std::map<int, std::string>{{1, "cmd"}, {2, "arg"}};
  return *m;
}

const std::map<std::string, Metric>& ProcessStatusMetricMap() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, Metric>();
    const std::pair<const char*, const char*> states[] = {
        {"R", "sys.host.process.count.status.r"},
        {"D", "sys.host.process.count.status.d"},
        {"S", "sys.host.process.count.status.s"},
        {"Z", "sys.host.process.count.status.z"},
    };
    for (const auto& [group, entries] : MetricOverview()) {
      for (const Metric& e : entries) {
        for (const auto& [letter, name] : states) {
          if (e.Name == name) (*out)[letter] = e;
        }
      }
    }
    return out;
  }();
  return *m;
}

// ---- CPU table ----

void ProcessCpuTable::Replace(Source source, const std::map<int32_t, double>& figures) {
  const unsigned bit = 1u << source;
  std::unique_lock lock(GProcessCPUMapLocker);
  for (auto it = GProcessCPUMap.begin(); it != GProcessCPUMap.end();) {
    if ((it->second.sources & bit) && !figures.contains(it->first)) {
      it->second.sources &= ~bit;
      if (it->second.sources == 0) {
        it = GProcessCPUMap.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const auto& [pid, pct] : figures) {
    Entry& e = GProcessCPUMap[pid];
    e.percent = pct;
    e.sources |= bit;
  }
}

void ProcessCpuTable::addProcessStat(Source source, int32_t pid, double percent) {
  std::unique_lock lock(GProcessCPUMapLocker);
  Entry& e = GProcessCPUMap[pid];
  e.percent = percent;
  e.sources |= 1u << source;
}

Result<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  std::shared_lock lock(GProcessCPUMapLocker);
  auto it = GProcessCPUMap.find(pid);
  if (it == GProcessCPUMap.end()) {
    ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return Error(Errc::kNotFound, "[getProcessStat] GProcessCPUMap no this pid");
  }
  return it->second.percent;
}

size_t ProcessCpuTable::size() const {
  std::shared_lock lock(GProcessCPUMapLocker);
  return GProcessCPUMap.size();
}

ProcessCpuTable& ProcessCpu() {
  static auto* t = new ProcessCpuTable();
  return *t;
}

Result<double> getProcessStat(int32_t pid) { return ProcessCpu().getProcessStat(pid); }

std::map<int32_t, double> SampleCpuPercent(const HostPaths& host, const std::set<int32_t>& pids,
                                           std::chrono::milliseconds window) {
  struct First {
    uint64_t ticks = 0, start = 0;
    bool ok = false;
  };
  std::map<int32_t, First> first;
  std::map<int32_t, double> out;
  for (int32_t pid : pids) {
    auto s = ReadPidStat(host, pid);
    First& f = first[pid];
    if (!s) {
      ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", s.error());
      out[pid] = 0;
      continue;
    }
    f = First{s->Utime + s->Stime, s->StartTime, true};
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!first.empty()) std::this_thread::sleep_for(window);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [pid, f] : first) {
    if (!f.ok) continue;
    auto s = ReadPidStat(host, pid);
    if (!s || s->StartTime != f.start) {
      ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n",
             s ? Error(Errc::kNotFound, "process exited") : s.error());
      out[pid] = 0;
      continue;
    }
    double ticks = static_cast<double>(s->Utime + s->Stime - f.ticks);
    out[pid] = wall > 0 ? ticks / static_cast<double>(ClockTicks()) / wall * 100 : 0;
  }
  return out;
}

double GetPIDCPUPercent(int32_t pid) {
  auto r = SampleCpuPercent(AgentHost(), {pid}, std::chrono::seconds(1));
  return r[pid];
}

Result<int32_t> GetMemUsage(const HostPaths& host, int32_t pid) {
  auto rss = ReadRssBytes(host, pid);
  if (!rss) return rss.error();
  return static_cast<int32_t>(*rss / (1024 * 1024));
}

Result<int32_t> GetMemUsage(int32_t pid) { return GetMemUsage(AgentHost(), pid); }

// ---- Matching ----

Result<std::vector<ProcessCmdline>> ListProcessCmdlines(const HostPaths& host) {
  auto pids = ListPids(host);
  if (!pids) return pids.error();
  std::vector<ProcessCmdline> out;
  out.reserve(pids->size());
  for (int32_t pid : *pids) out.push_back(ProcessCmdline{pid, ReadCmdline(host, pid)});
  return out;
}

Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& m,
                                               const std::vector<ProcessCmdline>& all) {
  std::vector<int32_t> out;
  std::vector<std::string> split;
  for (const ProcessCmdline& p : all) {
    if (!p.Cmdline) {
      if (p.Cmdline.error().code == Errc::kNotFound) {
        // Gone since the listing.
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", p.Cmdline.error().text);
        continue;
      }
      return p.Cmdline.error();
    }
    const std::vector<std::string>* args = &*p.Cmdline;
    if (args->empty()) continue;  // kernel threads
    if (args->size() == 1 && args->front().find(' ') != std::string::npos) {
      // A command line rewritten into one blank-separated text.
      split.clear();
      std::string_view s = args->front();
      size_t pos = 0;
      for (;;) {
        size_t sp = s.find(' ', pos);
        split.emplace_back(s.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
      }
      args = &split;
    }
    if (AgentLogEnabled(kLevelDebug)) {
      DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", p.Pid, ListText(*args),
             args->front(), ListText(*args, 1));
    }
    bool match = false;
    if (m.ProcessType == 1) {
      const std::string& first = args->front();
      size_t slash = first.rfind('/');
      std::string_view cmd =
          slash == std::string::npos ? std::string_view(first) : std::string_view(first).substr(slash + 1);
      DEBUG("getInfoByProcName cmd target", cmd);
      match = cmd == m.ProcessName;
    } else if (m.ProcessType == 2) {
      if (args->size() > 1) {
        std::string joined;
        for (size_t i = 1; i < args->size(); ++i) {
          if (i > 1) joined += ' ';
          joined += (*args)[i];
        }
        DEBUG("getInfoByProcName arg target", joined);
        match = joined.find(m.ProcessName) != std::string::npos;
      }
    }
    if (match) out.push_back(p.Pid);
  }
  return out;
}

Result<std::string> getPid(const HostPaths& host, const std::string& pattern) {
  auto all = ListProcessCmdlines(host);
  if (!all) return all.error();
  std::vector<int32_t> found;
  std::string line;
  for (const ProcessCmdline& p : *all) {
    // Unreadable or gone since the listing: not a candidate, as for pgrep.
    if (!p.Cmdline || p.Cmdline->empty()) continue;
    line.clear();
    for (const std::string& arg : *p.Cmdline) {
      if (!line.empty()) line += ' ';
      line += arg;
    }
    if (line.find(pattern) != std::string::npos) found.push_back(p.Pid);
  }
  if (found.empty()) return Error(Errc::kNotFound, "process not exist");
  if (found.size() > 1) return Error(Errc::kInvalid, "multiple process");
  return std::to_string(found.front());
}

Result<std::string> getPid(const std::string& pattern) { return getPid(AgentHost(), pattern); }

// ---- Watched processes ----

ProcessWatcher::ProcessWatcher(HostPaths host, ProcessCpuTable& cpu, Clock now)
    : host_(std::move(host)),
      cpu_(cpu),
      now_(std::move(now)),
      ProcessDataMap(now_, kRecordTtl, kRecordSweep) {}

std::shared_ptr<ProcHistoryWithName> ProcessWatcher::getProcRecordByName(const MonitorProcess& m) {
  const std::string& type = TypeName(m.ProcessType);
  auto* stored = ProcessDataMap.Get(m.ProcessName);
  if (!stored) {
    auto r = std::make_shared<ProcHistoryWithName>();
    r->Name = m.ProcessName;
    r->Type = m.ProcessType;
    r->Tag = Sprintf("process=%s,type=%s", TagValue(m.ProcessName), type);
    r->ThreadsMap = std::make_unique<ExpiringCache<int32_t, bool>>(now_, kPidTtl, kPidSweep);
    r->newThreadNum = 0;
    r->status = true;
    r->newCreate = true;
    return r;
  }
  ProcHistoryWithName& r = **stored;
  r.newCreate = false;
  if (r.newThreadNum > kThreadThreshold) {
    r.Tag = Sprintf("pid=%d,process=%s,type=%s", -1, TagValue(r.Name), type);
    r.status = false;
    r.sleepTime = now_();
    INFOF("[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
          "-1, name: %s\n",
          kThreadThreshold, r.Name);
  }
  return *stored;
}

void ProcessWatcher::setProcRecord(ProcHistoryWithName& r, int& stable, int32_t pid) {
  const std::string& type = TypeName(r.Type);
  if (r.status) r.Tag = Sprintf("process=%s,pid=%d,type=%s", TagValue(r.Name), pid, type);
  if (!r.newCreate) {
    bool known = r.ThreadsMap->Contains(pid);
    if (r.status && !known) ++r.newThreadNum;
    if (!r.status && known) ++stable;
  }
  r.ThreadsMap->Set(pid, true);
  if (now_() - r.sleepTime < kSleepTagSeconds) {
    r.Tag = Sprintf("process=%s,pid=%d,type=%s", TagValue(r.Name), -1, type);
  }
}

CollectorResult ProcessWatcher::Collect(const MonitorProcessList& watch) {
  std::lock_guard lock(mu_);
  INFO("[ProcessMetricsSafe] start");
  std::vector<MetricValue> out;
  auto all = ListProcessCmdlines(host_);
  if (!all) {
    ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", all.error().text);
    return out;
  }
  if (AgentLogEnabled(kLevelInfo)) {
    std::string list = "[";
    for (size_t i = 0; i < watch.size(); ++i) {
      if (i) list += ' ';
      list += MonitorText(watch[i]);
    }
    INFO("MonitorProcesses", list + "]");
  }
  // Read once per pass: boot time and total memory for the per-process figures.
  auto boot = ReadBootTime(host_);
  auto mem = MemInfo(host_);
  std::set<std::vector<std::string>> series;
  auto set_gauge = [&](prom::GaugeVec& g, const std::vector<std::string>& labels, double v) {
    g.WithLabelValues(labels).Set(v);
    series.insert(labels);
  };
  auto failed = [](const char* what, const Error& e) {
    ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, e.text);
  };

  for (const MonitorProcess& m : watch) {
    INFO("monitorProcess", MonitorText(m));
    auto record = getProcRecordByName(m);
    ProcHistoryWithName& r = *record;
    auto matches = getInfoByProcName(m, *all);
    if (!matches) {
      ERRORF("[funcs][getInfoByProcName] failed: %s\n", matches.error().text);
      continue;
    }
    if (matches->empty()) {
      out.push_back(NewMetricValue("sys.host.process.alive", "gauge", r.Tag, 0));
      set_gauge(ProProcessAlive, {m.ProcessName, ""}, 0);
      INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", m.ProcessName);
      continue;
    }
    out.push_back(NewMetricValue("sys.host.process.alive", "gauge", r.Tag, 1));
    int stable = 0, count = 0;
    const int64_t now = now_();
    for (int32_t pid : *matches) {
      setProcRecord(r, stable, pid);
      const std::string& tag = r.Tag;
      const std::vector<std::string> labels{m.ProcessName, std::to_string(pid)};

      if (auto fds = CountOpenFds(host_, pid)) {
        out.push_back(NewMetricValue("sys.host.process.open.file", "gauge", tag, *fds));
        set_gauge(ProProcessOpenFile, labels, static_cast<double>(*fds));
      } else {
        failed("process open file", fds.error());
      }
      auto st = ReadPidStat(host_, pid);
      if (st && boot) {
        int64_t etime = now - CreateTimeMs(*st, *boot, ClockTicks()) / 1000;
        out.push_back(NewMetricValue("sys.host.process.etime", "gauge", tag, etime));
        set_gauge(ProProcessEtime, labels, static_cast<double>(etime));
      } else {
        failed("process execute time", st ? boot.error() : st.error());
      }
      if (auto cpu = cpu_.getProcessStat(pid)) {
        out.push_back(NewMetricValue("sys.host.process.cpu.usage", "gauge", tag, *cpu));
        set_gauge(ProProcessCpu, labels, *cpu);
      } else {
        failed("process cpu usage", cpu.error());
      }
      auto rss = ReadRssBytes(host_, pid);
      if (rss && mem && mem->MemTotal > 0) {
        double share = 100 * static_cast<double>(*rss) / (static_cast<double>(mem->MemTotal) * 1024);
        out.push_back(NewMetricValue("sys.host.process.memory.usage", "gauge", tag, share));
        set_gauge(ProProcessMem, labels, share);
      } else {
        failed("sys.host.process.memory.usage",
               !rss ? rss.error() : !mem ? mem.error() : Error(Errc::kInvalid, "MemTotal is 0"));
      }
      if (rss) {
        out.push_back(NewMetricValue("sys.host.process.rss", "gauge", tag, static_cast<double>(*rss)));
        set_gauge(ProProcessRss, labels, static_cast<double>(*rss));
      } else {
        failed("sys.host.process.rss", rss.error());
      }
      out.push_back(NewMetricValue("sys.host.process.alive", "gauge", tag, 1));
      set_gauge(ProProcessAlive, labels, 1);
      ++count;
    }
    if (stable == count) {
      r.status = true;
      r.newThreadNum = 0;
      INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
            "num %d, sleep %d\n",
            r.Name, stable, r.sleepTime);
    }
    ProcessDataMap.Set(m.ProcessName, record);
  }

  // Series of processes that left or are no longer watched go away.
  for (const auto& labels : series_) {
    if (series.contains(labels)) continue;
    for (prom::GaugeVec* g : {&ProProcessCpu, &ProProcessMem, &ProProcessOpenFile, &ProProcessEtime,
                              &ProProcessRss, &ProProcessAlive}) {
      g->DeleteLabelValues(labels);
    }
  }
  series_ = std::move(series);
  INFO("[ProcessMetricsSafe] end");
  return out;
}

ProcessWatcher& ProcessWatch() {
  static auto* w = new ProcessWatcher(AgentHost(), ProcessCpu(), UnixNow);
  return *w;
}

CollectorResult ProcessMetricsSafe() { return ProcessWatch().Collect(*MonitorProcesses()); }

// ---- Ports ----

CollectorResult PortMetrics(const HostPaths& host, const PortList& ports) {
  static std::mutex mu;
  static std::set<std::string>* series = new std::set<std::string>();  // guarded by mu
  std::lock_guard lock(mu);
  std::vector<MetricValue> out;
  std::set<std::string> now;
  if (!ports.empty()) {
    auto counts = BoundPorts(host);
    if (!counts) {
      ERRORF("[sys][PortMetrics] read %s failed, error:%s", host.proc + "/net", counts.error().text);
      return out;
    }
    for (uint32_t p : ports) {
      auto it = counts->find(p);
      const double v = it == counts->end() ? 0 : static_cast<double>(it->second);
      out.push_back(NewMetricValue("sys.host.port.alive", "gauge", Sprintf("port=%d", p),
                                   v != 0 ? 1 : 0));
      std::string label = std::to_string(p);
      ProPortAlive.WithLabelValues({label}).Set(v);
      now.insert(std::move(label));
    }
  }
  for (const auto& label : *series) {
    if (!now.contains(label)) ProPortAlive.DeleteLabelValues({label});
  }
  *series = std::move(now);
  return out;
}

CollectorResult PortMetrics() { return PortMetrics(AgentHost(), *Ports()); }

// ---- Host process counts ----

CollectorResult ProcessStatus(const HostPaths& host) {
  auto pids = ListPids(host);
  if (!pids) {
    ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.error().text);
    return std::nullopt;
  }
  std::map<char, int64_t> counts;
  for (int32_t pid : *pids) {
    auto st = ReadPidStat(host, pid);
    if (!st) {
      if (st.error().code != Errc::kNotFound) {  // a process that left is no failure
        ERRORF("[processStatus] get process status failed, err: %s", st.error().text);
      }
      continue;
    }
    if (st->Ppid == 2) {
      if (AgentLogEnabled(kLevelDebug)) {
        DEBUGF("[processStatus] kernel process %s", Sprintf("{\"pid\":%d}", pid));
      }
      continue;
    }
    ++counts[st->State];
  }
  std::vector<MetricValue> out;
  const std::vector<std::string> none;
  for (const auto& [letter, metric] : ProcessStatusMetricMap()) {
    auto it = counts.find(letter[0]);
    out.push_back(NewMetricValue(metric.Name, "gauge", none,
                                 it == counts.end() ? 0.0 : static_cast<double>(it->second)));
  }
  return out;
}

CollectorResult ProcessStatus() { return ProcessStatus(AgentHost()); }

Result<Process> ProcessPercentThread(const HostPaths& host) {
  auto max_text = ToTrimString(host.proc + "/sys/kernel/pid_max");
  if (!max_text) return max_text.error();
  double pid_max = 0;
  if (!ParseFloat64(*max_text, pid_max)) {
    return Error(Errc::kInvalid, Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", *max_text));
  }
  auto pids = ListPids(host);
  if (!pids) {
    ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return pids.error();
  }
  std::set<int32_t> tasks;
  for (int32_t pid : *pids) {
    auto t = ListTasks(host, pid);
    if (!t) {
      if (t.error().code == Errc::kNotFound) continue;  // exited since the listing
      ERRORF("[sys][ProcessPercentThread] read file %s error",
             host.proc + "/" + std::to_string(pid) + "/task");
      return t.error();
    }
    tasks.insert(t->begin(), t->end());
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  p.UsedPercent = p.Count * 100 / pid_max;
  return p;
}

CollectorResult ProcessPercent(const HostPaths& host) {
  auto p = ProcessPercentThread(host);
  if (!p) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", p.error());
    return std::nullopt;
  }
  const std::vector<std::string> none;
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.process.count.percent", "gauge", none, p->UsedPercent),
      NewMetricValue("sys.host.process.count", "gauge", none, p->Count),
  };
}

CollectorResult ProcessPercent() { return ProcessPercent(AgentHost()); }

// ---- CPU refreshes ----

void UpdateProcessStat(const HostPaths& host, std::chrono::milliseconds window) {
  const int32_t self = static_cast<int32_t>(::getpid());
  std::set<int32_t> pids{self};
  if (auto u = getPid(host, kAgentUpdatePath)) {
    int32_t upid = 0;
    if (std::from_chars(u->data(), u->data() + u->size(), upid).ec == std::errc{}) pids.insert(upid);
  }
  auto figures = SampleCpuPercent(host, pids, window);
  for (auto& [pid, pct] : figures) pct = std::max(0.0, pct);
  ProcessCpu().Replace(ProcessCpuTable::kAgentSource, figures);
}

void UpdateProcessStat() { UpdateProcessStat(AgentHost(), std::chrono::seconds(1)); }

void UpdateCommonProcessStat(const HostPaths& host, const MonitorProcessList& watch,
                             std::chrono::milliseconds window) {
  std::set<int32_t> pids;
  if (!watch.empty()) {
    auto all = ListProcessCmdlines(host);
    if (!all) {
      ERRORF("[funcs][UpdateCommonProcessStat] list processes failed: %s", all.error().text);
      return;
    }
    for (const MonitorProcess& m : watch) {
      auto found = getInfoByProcName(m, *all);
      if (!found) {
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", found.error().text);
        continue;
      }
      pids.insert(found->begin(), found->end());
    }
  }
  ProcessCpu().Replace(ProcessCpuTable::kCommonSource, SampleCpuPercent(host, pids, window));
}

void UpdateCommonProcessStat() {
  UpdateCommonProcessStat(AgentHost(), *MonitorProcesses(), std::chrono::seconds(1));
}
