// fleet-sim: the network timing of N agents under one scenario, counted per second at each
// shared service (ZooKeeper, transfer, heartbeat). It prints the steady rate (the mean before
// the event) and the peak (the busiest second from the event on) of each service, for the
// former fixed timing rules (--rules before) or the current ones (--rules after).
//
// The sender's back-off ladder, its jitter and the replay's spread and pace come from
// cache/send_timing.h, the functions the agent runs. The rest is modelled from the agent's
// documented behaviour (docs/ARCHITECTURE.md, README "Running a fleet"):
//   - collection every 60 s, --samples samples per pass; the batch ticker every 10 s sends what
//     was collected (package.size is not reached); resend.splittime 300 s;
//   - alive and plugin sync every 60 s, kernel-log rules every 300 s, name refresh (3 reads)
//     every 300 s; version report at the start: three successes 600 s apart;
//   - ZooKeeper: before, a 4 s session pinged every 4/3 s, two sessions opened at the start
//     (4 writes), an expired session rebuilt on a 1, 2, 4, 8 s ladder; after, a 30 s session
//     pinged every 10 s, one session (1 write), kept across a lost connection, reconnects
//     drawn from [0, min(30, 2^i)] s;
//   - after: every fixed period gets a random first offset in [0, period) and ±10 % per period;
//     the version report backs off from 1 s doubling to 60 s, ±20 %.
// Every attempt counts as a call, also those made while the service is down.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cache/send_timing.h"
#include "common/random.h"

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr int64_t kSplitTime = 300;  // resend.splittime
constexpr int64_t kChunk = 1000;     // replay chunk
constexpr int64_t kReplaySpread = 300;  // resend.replay_spread
constexpr int64_t kReplayPace = 20;     // resend.replay_pace

enum Service { kZk, kTransfer, kHbs, kServices };
const char* const kServiceNames[kServices] = {"zookeeper", "transfer", "heartbeat"};

enum class Scenario { kSteady, kTransferOutage, kZkRestart, kHbsRestart, kFleetRestart };

struct Options {
  int64_t agents = 10000;
  Scenario scenario = Scenario::kSteady;
  bool after = true;
  int64_t outage_minutes = 5;
  int64_t samples = 250;  // per collection pass
  uint64_t seed = 1;
};

// When the event of a scenario happens, how long it lasts, how long the run is.
struct Timeline {
  double event = 600;     // start of the outage, restart or fleet start
  double down = 0;        // seconds the service is away
  double length = 1800;   // seconds simulated
  bool fleet_start = false;  // every agent starts at `event` (within a second)
};

Timeline TimelineOf(const Options& o) {
  Timeline t;
  switch (o.scenario) {
    case Scenario::kSteady: t.event = 0; break;
    case Scenario::kTransferOutage:
      t.down = static_cast<double>(o.outage_minutes * 60);
      t.length = t.event + t.down + 2400;
      break;
    case Scenario::kZkRestart: t.down = 10; t.length = 1200; break;
    case Scenario::kHbsRestart:  // a rollout that restarts the heartbeat service as well
      t.event = 60; t.down = 60; t.length = 1500; t.fleet_start = true; break;
    case Scenario::kFleetRestart: t.event = 60; t.length = 1500; t.fleet_start = true; break;
  }
  return t;
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t Draw() { return g_(); }
  double Uniform(double a, double b) { return a + (b - a) * (static_cast<double>(g_() >> 11) * 0x1.0p-53); }
  // RandInt(n): a whole number of seconds in [0, n).
  double Seconds(int64_t n) { return static_cast<double>(BelowFromDraw(n, g_())); }

 private:
  std::mt19937_64 g_;
};

struct Counts {
  std::vector<double> calls[kServices];
  std::vector<double> samples;  // samples carried to the transfer service
  explicit Counts(double length) {
    for (auto& c : calls) c.assign(static_cast<size_t>(length) + 1, 0);
    samples.assign(static_cast<size_t>(length) + 1, 0);
  }
  void Add(Service s, double t, double n = 1) {
    if (t >= 0 && t < static_cast<double>(calls[s].size())) calls[s][static_cast<size_t>(t)] += n;
  }
};

// What the replays did during a transfer outage.
struct ReplayFigures {
  int64_t calls_while_down = 0;
  std::vector<double> first_after;  // first replay call of each agent after the recovery, s
  double drained = 0;               // the last spool emptied, s after the recovery
  int64_t spooled = 0, replayed = 0, left = 0;
};

// One agent. Times are seconds of the run; `start` may lie before it (a long-running agent).
class Agent {
 public:
  Agent(const Options& o, const Timeline& tl, Rng& rng, Counts& counts, ReplayFigures& rf)
      : o_(o), tl_(tl), rng_(rng), c_(counts), rf_(rf) {
    start_ = tl.fleet_start ? tl.event + rng.Uniform(0, 1) : -rng.Uniform(0, 86400);
  }

  void Run() {
    Heartbeat();
    ZooKeeper();
    Transfer();
  }

 private:
  bool Down(double t) const { return t >= tl_.event && t < tl_.event + tl_.down; }

  // Calls every `period` from the agent's start: before, on a fixed grid counted from the
  // start (the first at `first_after` s); after, from a random offset in [0, period), each
  // period ±10 %.
  template <typename F>
  void Periodic(double period, double first_after, F&& call) {
    double t;
    if (o_.after) {
      t = std::max(start_, 0.0) + rng_.Uniform(0, period);
    } else {
      t = start_ + first_after;
      if (t < 0) t += period * std::ceil(-t / period);
    }
    while (t < tl_.length) {
      call(t);
      t += o_.after ? period * rng_.Uniform(0.9, 1.1) : period;
    }
  }

  void Heartbeat() {
    Periodic(60, 60, [&](double t) { c_.Add(kHbs, t); });   // alive
    Periodic(60, 0, [&](double t) { c_.Add(kHbs, t); });    // plugin sync
    Periodic(300, 0, [&](double t) { c_.Add(kHbs, t); });   // kernel-log rules
    if (!tl_.fleet_start) return;
    // The version report: three successes, 600 s apart.
    double t = start_;
    for (int ok = 0, fails = 0; ok < 3 && t < tl_.length;) {
      c_.Add(kHbs, t);
      if (!(o_.scenario == Scenario::kHbsRestart && Down(t))) {
        ++ok;
        fails = 0;
        t += 600;
      } else if (o_.after) {
        const int64_t base = std::min<int64_t>(60, int64_t{1} << std::min(fails, 6));
        t += static_cast<double>(JitterFromDraw(base * 1000, 20, rng_.Draw())) / 1000;
        ++fails;
      } else {
        t += 1;
      }
    }
  }

  void ZooKeeper() {
    const double ping = o_.after ? 10.0 : 4.0 / 3.0;
    double session = std::max(start_, 0.0);
    if (tl_.fleet_start) c_.Add(kZk, start_, o_.after ? 1 + 3 : 4 + 3);  // sessions, first reads
    Periodic(300, 300, [&](double t) { c_.Add(kZk, t, 3); });  // name refresh
    double lost = kNever;
    if (o_.scenario == Scenario::kZkRestart) lost = tl_.event + rng_.Uniform(0, 0.2);
    // Pings of the session until the server goes away.
    for (double t = session + rng_.Uniform(0, ping); t < std::min(lost, tl_.length); t += ping) c_.Add(kZk, t);
    if (lost == kNever) return;
    double back = tl_.event + tl_.down;
    double t = lost;
    if (!o_.after) {
      // The session expired: rebuilt on a fixed ladder, two sessions again, every service re-read.
      for (double step : {1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0}) {
        t += step;
        if (t >= back) break;
      }
      c_.Add(kZk, t, 4 + 3);
    } else {
      // The session lives on: the client reconnects within it (connect, watches re-set).
      for (int i = 0;; ++i) {
        t += rng_.Uniform(0, static_cast<double>(std::min<int64_t>(30, int64_t{1} << std::min(i, 5))));
        if (t >= back) break;
      }
      c_.Add(kZk, t, 2);
    }
    for (double p = t + rng_.Uniform(0, ping); p < tl_.length; p += ping) c_.Add(kZk, p);
  }

  // --- transfer: the sender and the replay of one agent, event by event -------------------

  struct File {
    int64_t name;
    int64_t samples;
  };

  bool TransferUp(double t) const { return !(o_.scenario == Scenario::kTransferOutage && Down(t)); }

  void Call(double t, int64_t samples, bool replay) {
    c_.Add(kTransfer, t);
    c_.samples[std::min(c_.samples.size() - 1, static_cast<size_t>(std::max(t, 0.0)))] +=
        static_cast<double>(samples);
    if (replay && !TransferUp(t)) ++rf_.calls_while_down;
    if (replay && o_.scenario == Scenario::kTransferOutage && t >= tl_.event + tl_.down &&
        !first_replay_seen_) {
      first_replay_seen_ = true;
      rf_.first_after.push_back(t - (tl_.event + tl_.down));
    }
  }

  void Spool(double t, int64_t n) {
    rf_.spooled += n;
    const int64_t now = static_cast<int64_t>(std::floor(t));
    if (files_.empty() || now - files_.back().name > kSplitTime) files_.push_back({now, 0});
    files_.back().samples += n;
  }

  // Passes collected in (from, to]: collection every 60 s from start + 1.
  int64_t Passes(double from, double to) const {
    auto upto = [&](double t) { return std::floor((t - (start_ + 1)) / 60); };
    return static_cast<int64_t>(std::max(0.0, upto(to) - upto(from)));
  }

  // The batch ticker's first tick after `after` (the ticker skips the ticks a send missed).
  double NextTick(double after) {
    while (tick_ <= after) tick_ += o_.after ? 10 * rng_.Uniform(0.9, 1.1) : 10;
    return tick_;
  }

  // The live sender. Returns the end of the send that starts at t.
  double LiveSend(double t) {
    const int64_t batch = Passes(taken_, t) * o_.samples;
    taken_ = t;
    if (batch == 0) return t;
    ++req_;
    double end = t;
    if (start_back_ > 0 && t - start_back_ < len_back_) {
      Spool(t, batch);
    } else {
      const int attempts = (o_.after && failing_) ? 1 : 3;
      bool ok = false;
      for (int k = 0; k < attempts && !ok; ++k) {
        if (k > 0) end += rng_.Seconds(k == 1 ? 5 : 30);
        Call(end, batch, false);
        ok = TransferUp(end);
        if (ok) {
          ++succ_;
          failing_ = false;
          GateLiveSucceeded(end);
        } else {
          ++fail_;
          gate_failing_ = true;
        }
      }
      if (!ok) {
        gate_outage_ = true;  // the batch goes to the spool: its recovery is spread
        Spool(end, batch);
      }
    }
    if (req_ >= 10) {
      if (fail_ > 0 && t - start_back_ > len_back_) {
        if (succ_ == 0) {
          step_ = send_timing::NextBackoffStep(step_);
          start_back_ = o_.after ? end : t;
          len_back_ = o_.after ? static_cast<double>(send_timing::BackoffLength(step_, rng_.Draw()))
                               : static_cast<double>(step_);
          failing_ = true;
        } else {
          start_back_ = len_back_ = 0;
          step_ = 0;
        }
      }
      req_ = succ_ = fail_ = 0;
    }
    return end;
  }

  void GateLiveSucceeded(double t) {
    if (gate_outage_) spread_due_ = true;
    gate_failing_ = gate_outage_ = false;
    if (replay_blocked_) {
      replay_blocked_ = false;
      next_replay_ = t;
    }
  }

  // The replay: one step at next_replay_. Files are replayed newest first, chunk by chunk.
  std::vector<int64_t> Eligible(double t) const {
    std::vector<int64_t> out;
    for (const auto& f : files_) {
      if (static_cast<int64_t>(std::floor(t)) - f.name > kSplitTime) out.push_back(f.name);
    }
    return out;
  }

  File* Find(int64_t name) {
    for (auto& f : files_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  void ReplayStep(double t) {
    if (pass_.empty()) {
      pass_ = Eligible(t);
      if (pass_.empty()) {
        next_replay_ = t + 1;
        return;
      }
      latest_ = pass_.back();
      attempt_ = 0;
    }
    File* f = Find(pass_.back());
    if (o_.after) {
      // Wait for the gate: live sends not failing, the recovery spread, the pace.
      if (gate_failing_) {
        replay_blocked_ = true;
        next_replay_ = kNever;
        return;
      }
      if (spread_due_) {
        resume_at_ = t + static_cast<double>(send_timing::ReplaySpreadMillis(kReplaySpread, rng_.Draw())) / 1000;
        spread_due_ = false;
      }
      const double at = std::max(resume_at_, next_call_at_);
      if (t < at) {
        next_replay_ = at;
        return;
      }
      next_call_at_ = t + static_cast<double>(send_timing::ReplayPaceMillis(kReplayPace, rng_.Draw())) / 1000;
    }
    const int64_t chunk = std::min(kChunk, f->samples);
    Call(t, chunk, true);
    if (TransferUp(t)) {
      rf_.replayed += chunk;
      f->samples -= chunk;
      attempt_ = 0;
      double pause = o_.after ? 0 : rng_.Seconds(33);
      if (f->samples == 0) {
        files_.erase(files_.begin() + (f - files_.data()));
        pass_.pop_back();
        if (!o_.after) pause += rng_.Uniform(0, 1);
        if (pass_.empty()) {
          pause += 1;
          if (files_.empty() && o_.scenario == Scenario::kTransferOutage && t > tl_.event) {
            rf_.drained = std::max(rf_.drained, t - (tl_.event + tl_.down));
          }
        }
      }
      next_replay_ = t + pause;
      return;
    }
    // Failed. Before: three attempts with pauses, then retried until a newer file is eligible.
    if (!o_.after && attempt_ < 2) {
      ++attempt_;
      next_replay_ = t + rng_.Seconds(attempt_ == 1 ? 5 : 30);
      return;
    }
    attempt_ = 0;
    auto now_eligible = Eligible(t);
    if (!now_eligible.empty() && now_eligible.back() != latest_) {
      pass_.clear();
      next_replay_ = t + 1;
      return;
    }
    next_replay_ = t + (o_.after ? 0 : rng_.Seconds(33));
  }

  void Transfer() {
    // A restarted agent finds the queue and batch its stop flush spooled a moment earlier.
    if (tl_.fleet_start) {
      files_.push_back({static_cast<int64_t>(std::floor(tl_.event)) - 1, o_.samples});
      rf_.spooled += o_.samples;
    }
    spread_due_ = tl_.fleet_start;  // a long-running agent drew its spread long ago
    taken_ = std::max(start_, 0.0);
    tick_ = o_.after ? std::max(start_, 0.0) + rng_.Uniform(0, 10)
                     : start_ + 10 * std::ceil((std::max(start_, 0.0) - start_) / 10);
    double next_live = NextTick(std::max(start_, 0.0) - 1e-9);
    next_replay_ = std::max(start_, 0.0) + 1;
    while (std::min(next_live, next_replay_) < tl_.length) {
      if (next_live <= next_replay_) {
        const double end = LiveSend(next_live);
        next_live = NextTick(end);
      } else {
        ReplayStep(next_replay_);
      }
    }
    for (const auto& f : files_) rf_.left += f.samples;
  }

  const Options& o_;
  const Timeline& tl_;
  Rng& rng_;
  Counts& c_;
  ReplayFigures& rf_;
  double start_ = 0;

  // Sender.
  double taken_ = 0, tick_ = 0;
  int64_t req_ = 0, succ_ = 0, fail_ = 0;
  int64_t step_ = 0;
  double start_back_ = 0, len_back_ = 0;
  bool failing_ = false;
  // Replay gate.
  bool gate_failing_ = false, gate_outage_ = false, spread_due_ = false, replay_blocked_ = false;
  double resume_at_ = 0, next_call_at_ = 0;
  // Replay.
  std::vector<File> files_;
  std::vector<int64_t> pass_;
  int64_t latest_ = 0;
  int attempt_ = 0;
  double next_replay_ = 0;
  bool first_replay_seen_ = false;
};

struct Figures {
  double steady[kServices] = {};
  double peak[kServices] = {};
  double peak_at[kServices] = {};
  double samples_steady = 0, samples_peak = 0;
  ReplayFigures replay;
};

Figures Simulate(const Options& o) {
  const Timeline tl = TimelineOf(o);
  Counts counts(tl.length);
  Figures f;
  Rng rng(o.seed);
  for (int64_t i = 0; i < o.agents; ++i) Agent(o, tl, rng, counts, f.replay).Run();
  // Steady: the mean of the minutes before the event (after a fleet start: of its last ten
  // minutes). Peak: the busiest second from the event on.
  size_t s0 = 60, s1 = static_cast<size_t>(std::max(tl.event, 120.0));
  if (tl.fleet_start) {
    s1 = static_cast<size_t>(tl.length);
    s0 = s1 - 600;
  }
  if (o.scenario == Scenario::kSteady) s1 = static_cast<size_t>(tl.length);
  const size_t p0 = o.scenario == Scenario::kSteady ? 60 : static_cast<size_t>(tl.event);
  auto mean = [&](const std::vector<double>& v) {
    double sum = 0;
    for (size_t i = s0; i < s1; ++i) sum += v[i];
    return sum / static_cast<double>(s1 - s0);
  };
  for (int s = 0; s < kServices; ++s) {
    const auto& v = counts.calls[s];
    f.steady[s] = mean(v);
    auto it = std::max_element(v.begin() + static_cast<long>(p0), v.end() - 1);
    f.peak[s] = *it;
    f.peak_at[s] = static_cast<double>(it - v.begin()) - tl.event;
  }
  f.samples_steady = mean(counts.samples);
  f.samples_peak = *std::max_element(counts.samples.begin() + static_cast<long>(p0), counts.samples.end() - 1);
  return f;
}

const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::kSteady: return "steady";
    case Scenario::kTransferOutage: return "transfer-outage";
    case Scenario::kZkRestart: return "zk-restart";
    case Scenario::kHbsRestart: return "hbs-restart";
    case Scenario::kFleetRestart: return "fleet-restart";
  }
  return "";
}

void Print(const Options& o, const Figures& f) {
  std::printf("%s%s, %" PRId64 " agents, rules %s\n", ScenarioName(o.scenario),
              o.scenario == Scenario::kTransferOutage
                  ? (" (" + std::to_string(o.outage_minutes) + " min)").c_str()
                  : "",
              o.agents, o.after ? "after" : "before");
  std::printf("  %-10s %12s %12s %10s\n", "service", "steady/s", "peak/s", "peak at");
  for (int s = 0; s < kServices; ++s) {
    std::printf("  %-10s %12.0f %12.0f %+9.0fs\n", kServiceNames[s], f.steady[s], f.peak[s], f.peak_at[s]);
  }
  std::printf("  %-10s %12.0f %12.0f  (samples/s; peak %.1f x steady)\n", "samples", f.samples_steady,
              f.samples_peak, f.samples_steady > 0 ? f.samples_peak / f.samples_steady : 0);
  if (o.scenario == Scenario::kTransferOutage) {
    auto v = f.replay.first_after;
    std::sort(v.begin(), v.end());
    auto q = [&](double p) { return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]; };
    std::printf("  replay: %" PRId64 " calls while the service was down; first calls after the "
                "recovery from +%.0f s to +%.0f s (median +%.0f s); backlog drained by +%.0f s; "
                "samples spooled %" PRId64 ", replayed %" PRId64 ", left %" PRId64 "\n",
                f.replay.calls_while_down, q(0), q(1), q(0.5), f.replay.drained, f.replay.spooled,
                f.replay.replayed, f.replay.left);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: fleet-sim [--agents N] [--scenario steady|transfer-outage|zk-restart|"
               "hbs-restart|fleet-restart|all]\n"
               "                 [--rules before|after|both] [--outage-minutes M] [--samples S] "
               "[--seed X]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<Scenario> scenarios = {Scenario::kSteady};
  std::vector<bool> rules = {false, true};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--agents") {
      o.agents = std::atoll(value.c_str());
    } else if (flag == "--outage-minutes") {
      o.outage_minutes = std::atoll(value.c_str());
    } else if (flag == "--samples") {
      o.samples = std::atoll(value.c_str());
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--rules") {
      if (value == "before") rules = {false};
      else if (value == "after") rules = {true};
      else if (value == "both") rules = {false, true};
      else return Usage();
    } else if (flag == "--scenario") {
      const Scenario all[] = {Scenario::kSteady, Scenario::kTransferOutage, Scenario::kZkRestart,
                              Scenario::kHbsRestart, Scenario::kFleetRestart};
      scenarios.clear();
      for (Scenario s : all) {
        if (value == "all" || value == ScenarioName(s)) scenarios.push_back(s);
      }
      if (scenarios.empty()) return Usage();
    } else {
      return Usage();
    }
  }
  if (o.agents <= 0 || o.outage_minutes <= 0 || o.samples <= 0) return Usage();
  for (Scenario s : scenarios) {
    for (bool after : rules) {
      o.scenario = s;
      o.after = after;
      Print(o, Simulate(o));
    }
  }
  return 0;
}
