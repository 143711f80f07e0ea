/*
 * For each watched name, finds the matching processes in one snapshot of the process table and
 * emits alive, open-file, elapsed-time, CPU, memory-share and RSS figures per pid, both as samples
 * and as gauge series. A per-name record in ProcessDataMap keeps the pids already seen.
 * getProcRecordByName and setProcRecord use it to decide whether the name is active or asleep,
 * which sets the pid in its tag. Collect holds mu_ for the whole pass, stores each record back,
 * and removes gauge series that were not set this pass. CPU figures are only read from the shared
 * table, which other refreshes fill.
 */
#include "funcs/process_watch.h"

#include <ctime>

#include "common/format.h"
#include "funcs/gauges.h"
#include "funcs/process_match.h"
#include "log/log.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/proc_pid.h"

namespace {

constexpr int kThreadThreshold = 5;      // new pids while active before a name sleeps
constexpr int64_t kSleepTagSeconds = 180;  // pid -1 in tags this long after the last sleep
// A pid not stored again for an hour drops out of a name's seen set and then counts as new again.
constexpr int64_t kPidTtl = 3600, kPidSweep = 7200;
constexpr int64_t kRecordTtl = 28800, kRecordSweep = 86400;

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

const std::string& TypeName(int32_t type) {
  static const std::string kNone;
  auto it = ProcessType().find(type);
  return it == ProcessType().end() ? kNone : it->second;
}

std::string MonitorText(const MonitorProcess& m) {
  return Sprintf("{ProcessName:%s ProcessType:%d}", m.ProcessName, m.ProcessType);
}

}  // namespace

ProcessWatcher::ProcessWatcher(HostPaths host, ProcessCpuTable& cpu, Clock now)
    : host_(std::move(host)),
      cpu_(cpu),
      now_(std::move(now)),
      ProcessDataMap(now_, kRecordTtl, kRecordSweep) {}

std::shared_ptr<ProcHistoryWithName> ProcessWatcher::getProcRecordByName(const MonitorProcess& m) {
  const std::string& type = TypeName(m.ProcessType);
  auto* stored = ProcessDataMap.Get(m.ProcessName);
  // A new record is returned without being stored. Collect stores it only after a pass that found
  // matches.
  if (!stored) {
    auto r = std::make_shared<ProcHistoryWithName>();
    r->Name = m.ProcessName;
    r->Type = m.ProcessType;
    r->Tag = Sprintf("process=%s,type=%s", TagValue(m.ProcessName), type);
    r->ThreadsMap = std::make_unique<ExpiringCache<int32_t, bool>>(now_, kPidTtl, kPidSweep);
    r->newThreadNum = 0;
    r->status = true;
    // newCreate lets the first pass record its pids without counting them as new.
    r->newCreate = true;
    return r;
  }
  ProcHistoryWithName& r = **stored;
  r.newCreate = false;
  // Uses the count from earlier passes: a sixth new pid puts the name to sleep. Sleeping does not
  // grow newThreadNum but does not reset it either, so each later pass re-enters sleep and renews
  // sleepTime until recovery.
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
  // While active, the tag is rewritten per pid, so each pid's samples carry their own pid.
  if (r.status) r.Tag = Sprintf("process=%s,pid=%d,type=%s", TagValue(r.Name), pid, type);
  if (!r.newCreate) {
    bool known = r.ThreadsMap->Contains(pid);
    // Active: an unseen pid counts toward the threshold. Asleep: an already-seen pid counts as
    // stable.
    if (r.status && !known) ++r.newThreadNum;
    if (!r.status && known) ++stable;
  }
  // Storing renews the pid's one-hour expiry.
  r.ThreadsMap->Set(pid, true);
  // Example: sleepTime 1000 and now 1100 give pid -1 even after recovery; from 1180 the real pid
  // returns. With sleepTime 0, the difference is large and this does not apply.
  if (now_() - r.sleepTime < kSleepTagSeconds) {
    r.Tag = Sprintf("process=%s,pid=%d,type=%s", TagValue(r.Name), -1, type);
  }
}

CollectorResult ProcessWatcher::Collect(const MonitorProcessList& watch) {
  std::lock_guard lock(mu_);
  INFO("[ProcessMetricsSafe] start");
  std::vector<MetricValue> out;
  auto all = ListProcessCmdlines(host_);
  // A failed read yields an empty sample list, not nullopt, and leaves last pass's series
  // untouched.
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
  // Every label set passed here is remembered, so the sweep after the loop keeps it.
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
      // The not-alive gauge uses an empty pid label, and the sample carries the record's current
      // tag.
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
        // CreateTimeMs is in milliseconds, so /1000 gives seconds since start in Unix seconds.
        int64_t etime = now - CreateTimeMs(*st, *boot, ClockTicks()) / 1000;
        out.push_back(NewMetricValue("sys.host.process.etime", "gauge", tag, etime));
        set_gauge(ProProcessEtime, labels, static_cast<double>(etime));
      } else {
        // When st succeeded, it was the boot time that failed.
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
        // MemTotal is in kiB as /proc/meminfo gives it, hence * 1024. Example: RSS 536870912 bytes
        // with MemTotal 8388608 kiB gives 6.25.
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
    // Only a sleeping record can count stable pids, and count is at least 1 here. So recovery
    // happens when every pid matched this pass was already known.
    if (stable == count) {
      r.status = true;
      r.newThreadNum = 0;
      INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
            "num %d, sleep %d\n",
            r.Name, stable, r.sleepTime);
    }
    // Storing renews the record's eight-hour expiry. Names that failed or had no match are not
    // refreshed.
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
  // Never freed; it uses the agent's host paths, the shared CPU table and the wall clock.
  static auto* w = new ProcessWatcher(AgentHost(), ProcessCpu(), UnixNow);
  return *w;
}

CollectorResult ProcessMetricsSafe() { return ProcessWatch().Collect(*MonitorProcesses()); }
