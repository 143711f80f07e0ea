/*
 * Ranks host processes by CPU use over a sampling window by reading every process's stat twice
 * around a sleep. The two readings are matched by pid and start time, and the tick difference
 * becomes a per cent of one CPU. Only the top count are then given owner, resident memory and
 * descriptor count. Full PidStat records are kept from the second reading only, which is where the
 * names come from.
 */
#include "toolkits/sys/top.h"

#include <algorithm>
#include <map>
#include <thread>

#include "common/file/file.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/proc_pid.h"

namespace {

// ticks is user plus system time in clock ticks; start is the start time, which tells a reused pid
// apart.
struct Reading {
  uint64_t ticks = 0, start = 0;
};

std::map<int32_t, Reading> ReadAll(const HostPaths& host, const std::vector<int32_t>& pids,
                                   std::map<int32_t, PidStat>* stats) {
  std::map<int32_t, Reading> out;
  for (int32_t pid : pids) {
    auto s = ReadPidStat(host, pid);
    if (!s) continue;  // gone
    out[pid] = Reading{s->Utime + s->Stime, s->StartTime};
    if (stats) (*stats)[pid] = std::move(*s);
  }
  return out;
}

}  // namespace

Result<std::vector<TopUsage>> Top(const HostPaths& host, const TopOptions& opts) {
  auto pids = ListPids(host);
  if (!pids) return pids.error();
  auto first = ReadAll(host, *pids, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(opts.window);
  std::map<int32_t, PidStat> stats;
  auto second = ReadAll(host, *pids, &stats);
  // Measured rather than taken from opts.window, since the sleep and the second pass can take
  // longer than asked.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  struct Cand {
    int32_t pid;
    double cpu;
  };
  std::vector<Cand> cands;
  for (const auto& [pid, r] : second) {
    if (pid == opts.exclude_pid) continue;
    auto it = first.find(pid);
    if (it == first.end() || it->second.start != r.start) continue;  // not there all along
    double ticks = static_cast<double>(r.ticks - it->second.ticks);
    // Example: 50 ticks in 1.0 s at 100 ticks per second give 50 / 100 / 1.0 * 100 = 50 per cent.
    cands.push_back({pid, wall > 0 ? ticks / static_cast<double>(ClockTicks()) / wall * 100 : 0});
  }
  const size_t n = std::min(opts.count, cands.size());
  // Only the first n places are ordered. Equal shares fall to the lower pid, so the order does not
  // depend on input order.
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(n), cands.end(),
                    [](const Cand& a, const Cand& b) {
                      return a.cpu != b.cpu ? a.cpu > b.cpu : a.pid < b.pid;
                    });
  cands.resize(n);

  std::vector<TopUsage> out;
  if (cands.empty()) return out;
  std::map<uint32_t, std::string> users;
  if (auto passwd = ToString(host.etc + "/passwd")) users = ParsePasswd(*passwd);
  auto mem = MemInfo(host);
  // MemTotal is taken as kibibytes, hence the factor 1024. When meminfo fails this is 0, which
  // makes every Mem 0.
  const double mem_total = mem ? static_cast<double>(mem->MemTotal) * 1024 : 0;
  for (const Cand& c : cands) {
    // Every candidate came from the second reading, so stats holds its record.
    const PidStat& s = stats[c.pid];
    TopUsage u;
    u.Pid = static_cast<uint32_t>(c.pid);
    u.Process = s.Comm;
    if (auto uid = ReadUid(host, c.pid)) {
      auto it = users.find(*uid);
      u.User = it != users.end() ? it->second : std::to_string(*uid);
    }
    u.Cpu = c.cpu;
    auto rss = ReadRssBytes(host, c.pid);
    u.Mem = rss && mem_total > 0 ? 100 * static_cast<double>(*rss) / mem_total : 0;
    u.File = static_cast<double>(CountFdEntries(host, c.pid));
    out.push_back(std::move(u));
  }
  return out;
}
