/*
 * Runs the collector groups. CollectPass calls one group's collectors in order, merges their
 * samples, updates the counters and the per-group gauges, stamps each sample and hands the batch
 * to the sink. CollectSchedule keeps one slot per group under a single mutex. Collect builds the
 * schedule, publishes it through a weak pointer for CollectProgress and starts up to
 * kCollectWorkers tasks, each looping in Work. There each task takes the free slot due first, runs
 * its pass with the mutex released, then moves that slot's due time on. The worker tasks keep the
 * schedule alive through their shared_ptr copies.
 */
#include "cron/collect.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/random.h"
#include "log/log.h"

CollectCounters& BuiltInCounters() {
  // Allocated once and never deleted, so the reference stays valid to the end of the process,
  // static destruction included.
  static auto* c = new CollectCounters();
  return *c;
}

prom::GaugeVec& CollectorDurationGauge() {
  static auto* g = new prom::GaugeVec("agent_collector_duration_seconds",
                                      "Duration of the collector group's last pass in seconds.",
                                      {"collector"});
  return *g;
}

prom::GaugeVec& CollectorSuccessGauge() {
  static auto* g = new prom::GaugeVec(
      "agent_collector_success",
      "1 when every collector of the group succeeded in its last pass, else 0.", {"collector"});
  return *g;
}

Status RegisterCollectorHealth(prom::Registry& registry) {
  // The duration family goes first; if it fails, the success family is not registered.
  if (auto s = registry.Register(&CollectorDurationGauge()); !s) return s;
  return registry.Register(&CollectorSuccessGauge());
}

namespace {

CollectCounters& CountersOf(const CollectOptions& opts) {
  return opts.counters ? *opts.counters : BuiltInCounters();
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Samples are separated by spaces. Value always appears; the other fields appear only when
// non-empty or non-zero.
std::string SamplesText(const std::vector<MetricValue>& samples) {
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    const MetricValue& m = samples[i];
    if (i) out += ' ';
    out += '{';
    bool first = true;
    auto field = [&](const char* name, const std::string& text) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ':';
      out += text;
    };
    if (!m.Metric.empty()) field("Metric", m.Metric);
    if (!m.Endpoint.empty()) field("Endpoint", m.Endpoint);
    if (!m.Tags.empty()) field("Tags", m.Tags);
    field("Value", Sprintf("%v", m.Value));
    if (m.Timestamp) field("Timestamp", Sprintf("%d", m.Timestamp));
    if (!m.MetricType.empty()) field("MetricType", m.MetricType);
    if (m.Frequency) field("Frequency", Sprintf("%d", m.Frequency));
    out += '}';
  }
  out += ']';
  return out;
}

// Any group's pass overwrites the current latency.
void updateBuildInLatency(std::chrono::steady_clock::time_point start, CollectCounters& c) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  c.BuiltInCurrentLatency.store(ms);
  int64_t max = c.BuiltInMaxLatency.load();
  // compare_exchange_weak reloads max when it fails, so the loop ends once the swap succeeds or
  // another worker has stored a value at least as large; the maximum never drops.
  while (ms > max && !c.BuiltInMaxLatency.compare_exchange_weak(max, ms)) {
  }
}

size_t CollectPass(const FuncsAndInterval& group, std::chrono::system_clock::time_point tick,
                   const CollectOptions& opts, bool* all_ok_out) {
  CollectCounters& counters = CountersOf(opts);
  auto start = std::chrono::steady_clock::now();
  std::vector<MetricValue> pass;
  bool all_ok = true;
  for (const CollectorFunc& f : group.Fs) {
    CollectorResult items = f.Fn();
    // A missing result marks the pass as failed; an empty one below is logged but not a failure.
    if (!items) {
      all_ok = false;
      ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(f));
      continue;
    }
    if (items->empty()) {
      INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(f));
      continue;
    }
    // Read by people only, and large: the rotating agent log at debug level, not fatal.log.
    if (AgentLogEnabled(kLevelDebug)) DEBUG("采集指标打印", SamplesText(*items));
    if (pass.empty()) {
      // The first non-empty result is moved in whole; later ones are appended by move.
      pass = std::move(*items);
    } else {
      pass.insert(pass.end(), std::make_move_iterator(items->begin()),
                  std::make_move_iterator(items->end()));
    }
  }
  if (all_ok_out) *all_ok_out = all_ok;
  // Counted before the samples are stamped or queued, and also for groups with no name.
  counters.BuiltInProcesNum.fetch_add(static_cast<int64_t>(pass.size()));
  updateBuildInLatency(start, counters);
  // Groups with an empty name leave both gauges untouched.
  if (!group.Name.empty()) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    CollectorDurationGauge().WithLabelValues({group.Name}).Set(took.count());
    CollectorSuccessGauge().WithLabelValues({group.Name}).Set(all_ok ? 1 : 0);
  }
  // When every collector gave nothing, nothing is queued and LastUploadTime is left as it was.
  if (pass.empty()) return 0;

  // All samples carry the tick's second, not the moment the pass finished.
  int64_t ts = UnixSeconds(tick);
  // One address for the whole pass: a change (re-check, reload) applies from the next pass.
  const std::string ip = Config()->ip.Get();
  for (MetricValue& m : pass) {
    m.Endpoint = ip;
    m.Timestamp = ts;
    m.Frequency = group.Interval;
  }
  // Taken before the move, since pass is empty afterwards.
  const size_t n = pass.size();
  // The sink may block while the queue is full, so LastUploadTime is set only after it accepts the
  // samples.
  opts.sink(std::move(pass));
  counters.LastUploadTime.store(UnixSeconds(std::chrono::system_clock::now()));
  return n;
}

namespace {

// The timetable the collection workers share. Each group keeps its own ticks (a random start
// offset within its interval, then one pass per interval, a missed tick caught up once), and a
// group is never run by two workers at once; a worker takes the group that is due first.
class CollectSchedule {
 public:
  // Interval 60 with second 1000 ms: period 60 s. If RandomBelow(60) yields 17, the first due time
  // is now + 77 s. An interval of 0 or less counts as 1.
  CollectSchedule(const std::vector<FuncsAndInterval>& groups, const CollectOptions& opts)
      : opts_(opts) {
    const auto now = std::chrono::steady_clock::now();
    slots_.reserve(groups.size());
    for (const FuncsAndInterval& g : groups) {
      const int64_t s = g.Interval > 0 ? g.Interval : 1;
      Slot slot{g, SaturatingTimes(opts.second, s), {}};
      slot.due = now + SaturatingTimes(opts.second, RandomBelow(s)) + slot.period;
      slots_.push_back(std::move(slot));
    }
  }

  void Work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      Slot* next = nullptr;
      for (Slot& s : slots_) {
        // Strict < keeps the earlier slot in table order when two due times are equal.
        if (!s.running && (!next || s.due < next->due)) next = &s;
      }
      // Noting the generation lets the waits below return as soon as any pass finishes, so the
      // choice is made again.
      const uint64_t seen = generation_;
      if (!next) {
        // Every group is in a pass on another worker; wait until one frees up or stop is
        // requested.
        cv_.wait(lock, stop, [&] { return generation_ != seen; });
        continue;
      }
      if (std::chrono::steady_clock::now() < next->due) {
        // Returns at the due time, on a finished pass or on stop; the loop then checks again from
        // the top.
        cv_.wait_until(lock, stop, next->due, [&] { return generation_ != seen; });
        continue;
      }
      // Marked under the lock so no other worker takes this slot; the pointer stays valid because
      // slots_ never changes size.
      next->running = true;
      lock.unlock();
      bool ok = true;
      // The pass runs without the lock so other workers keep scheduling; its tick is the
      // wall-clock time the pass starts, not the due time.
      CollectPass(next->group, std::chrono::system_clock::now(), opts_, &ok);
      lock.lock();
      next->running = false;
      next->ran = true;
      next->last_ok = ok;
      next->last_run = UnixSeconds(std::chrono::system_clock::now());
      const auto now = std::chrono::steady_clock::now();
      next->due += next->period;
      while (next->due <= now - next->period) next->due += next->period;
      // Wakes every waiting worker so each picks its next slot again.
      ++generation_;
      cv_.notify_all();
    }
  }

  std::vector<GroupProgress> Progress() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<GroupProgress> out;
    out.reserve(slots_.size());
    for (const Slot& s : slots_) {
      GroupProgress p{s.group.Name, s.group.Interval, {}, s.ran, s.last_ok, s.last_run};
      // due only moves on when a pass finishes: a hanging pass keeps it where it was.
      if (now > s.due + s.period) {
        // With period 60 s, due T and now T+75 s, the group is overdue by 15 s.
        p.overdue = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.due - s.period);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  struct Slot {
    FuncsAndInterval group;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
    bool running = false;
    bool ran = false;
    bool last_ok = true;
    int64_t last_run = 0;
  };

  // A copy, so the sink lives as long as the schedule.
  const CollectOptions opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Slot> slots_;  // guarded by mu_ (the vector itself never changes size)
  uint64_t generation_ = 0;  // guarded by mu_: bumped whenever a group becomes free again
};

std::mutex& RunningScheduleMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The schedule Collect started last; guarded by RunningScheduleMu. Its tasks own it.
std::weak_ptr<CollectSchedule>& RunningSchedule() {
  static auto* s = new std::weak_ptr<CollectSchedule>();
  return *s;
}

}  // namespace

std::vector<GroupProgress> CollectProgress() {
  std::shared_ptr<CollectSchedule> s;
  {
    std::lock_guard lock(RunningScheduleMu());
    // The shared_ptr keeps the schedule alive during Progress even if its tasks end meanwhile; the
    // weak pointer expires once no task holds it.
    s = RunningSchedule().lock();
  }
  return s ? s->Progress() : std::vector<GroupProgress>{};
}

bool Collect(TaskGroup& tasks, const std::vector<FuncsAndInterval>& mappers,
             const CollectOptions& opts) {
  // A plain sleep: a stop request does not cut it short, and it happens even when transfer is
  // disabled.
  std::this_thread::sleep_for(opts.first_pause);
  if (!Config()->transfer.enabled) {
    WARNF("[cron][Collect] transfer is disable");
    return false;
  }
  auto schedule = std::make_shared<CollectSchedule>(mappers, opts);
  {
    std::lock_guard lock(RunningScheduleMu());
    // Replaces any earlier schedule here; an earlier one keeps running while its tasks hold it,
    // but CollectProgress sees only this one.
    RunningSchedule() = schedule;
  }
  // With no groups no worker starts, so the schedule dies with this function while true is still
  // returned.
  const size_t workers = std::min(kCollectWorkers, mappers.size());
  for (size_t i = 0; i < workers; ++i) {
    tasks.Start(Sprintf("collect-%d", i + 1),
                [schedule](std::stop_token st) { schedule->Work(st); });
  }
  return true;
}
