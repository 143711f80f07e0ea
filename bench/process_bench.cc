// CPU cost of one pass of the process, port, top and self-metric collectors on the real host
// with 5 watched processes and 5 watched ports: the agent's own CPU plus that of every child it
// starts (none is expected: the updater is looked up in the process table, and the address probe
// of a plain http:// address runs in-process). Sampling windows are waits, not CPU. The commands these collectors replace are measured the same way for
// comparison. Figures are printed, never asserted (goal: under 10 ms per pass).
//
// Usage: process_bench [passes]   (default 20)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/http_fetch.h"
#include "funcs/agent.h"
#include "funcs/port.h"
#include "funcs/process.h"
#include "funcs/process_count.h"
#include "funcs/process_match.h"
#include "funcs/process_state.h"
#include "funcs/process_watch.h"
#include "funcs/top.h"
#include "log/log.h"
#include "plugins/watch_lists.h"
#include "toolkits/sys/cmd.h"
#include "toolkits/sys/proc_pid.h"

namespace {

using namespace std::chrono_literals;

// CPU used so far, in ms: the agent's own and that of its reaped children.
struct Cpu {
  double self = 0, kids = 0;
};

Cpu CpuMs() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return {ms(self.ru_utime) + ms(self.ru_stime), ms(kids.ru_utime) + ms(kids.ru_stime)};
}

Cpu PerCall(const std::function<void()>& fn, int n) {
  Cpu t0 = CpuMs();
  for (int i = 0; i < n; ++i) fn();
  Cpu t1 = CpuMs();
  return {(t1.self - t0.self) / n, (t1.kids - t0.kids) / n};
}

double PerCallMs(const std::function<void()>& fn, int n) {
  Cpu c = PerCall(fn, n);
  return c.self + c.kids;
}

int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (IsFetchChild(argc, argv)) return RunFetchChild(argc, argv);
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string dir = "/tmp/process_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/log");
  std::filesystem::create_directories(dir + "/resend");
  (void)TryInitLogger(dir + "/log", "agent", ".log", 50, "ERROR");

  // Five watched processes (copies of sleep under their own names) and five listening ports.
  MonitorProcessList watch;
  std::vector<pid_t> kids;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "pbench" + std::to_string(i);
    std::filesystem::copy_file("/bin/sleep", dir + "/" + name);
    pid_t p = ::fork();
    if (p == 0) {
      ::execl((dir + "/" + name).c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    kids.push_back(p);
    watch.push_back({name, 1});
  }
  PortList ports;
  for (int i = 0; i < 5; ++i) ports.push_back(static_cast<uint32_t>(Listen()));
  SetMonitorProcesses(watch);
  SetPorts(ports);
  std::this_thread::sleep_for(200ms);

  const HostPaths host = AgentHost();
  const std::string wget = "http://127.0.0.1:" + std::to_string(ports[0]) + "/";
  struct Item {
    const char* name;
    std::function<void()> fn;
  };
  const std::vector<Item> items = {
      {"PortMetrics (5 ports)", [&] { (void)PortMetrics(); }},
      {"ProcessMetricsSafe (5 names)", [&] { (void)ProcessMetricsSafe(); }},
      {"ProcessStatus", [&] { (void)ProcessStatus(); }},
      {"ProcessPercent", [&] { (void)ProcessPercent(); }},
      {"Top (window not counted)", [&] { (void)Top(host, 100ms); }},
      {"UpdateCommonProcessStat (5 pids)", [&] { UpdateCommonProcessStat(host, watch, 100ms); }},
      {"UpdateProcessStat (+ updater lookup)", [&] { UpdateProcessStat(host, 100ms); }},
      {"AgentMetrics (+ updater lookup)", [&] { (void)AgentMetrics(); }},
      {"AgentRetry", [&] { (void)AgentRetry(); }},
      {"FilledDataMetrics", [&] { (void)FilledDataMetrics(dir + "/resend"); }},
      {"AgentAddrResolution (plain http)", [&] { (void)AgentAddrResolution(wget); }},
  };
  for (const auto& it : items) it.fn();  // warm up
  std::printf("process_bench: %d passes, 5 watched processes, 5 watched ports, CPU of the agent "
              "and its children\n", passes);
  double total = 0, own = 0, children = 0;
  for (const auto& it : items) {
    Cpu c = PerCall(it.fn, passes);
    const double ms = c.self + c.kids;
    total += ms;
    own += c.self;
    children += c.kids;
    std::printf("  %-40s %8.3f ms CPU/call (agent %.3f, children %.3f)\n", it.name, ms, c.self, c.kids);
  }
  std::printf("  one pass of all of them: %.2f ms CPU; goal < 10 ms\n", total);
  std::printf("  of which the agent itself: %.2f ms; its children: %.2f ms (expected 0)\n", own,
              children);

  // The floor: reading every /proc/<pid>/stat once (shows how loaded the machine is).
  std::printf("  floor: read every /proc/<pid>/stat once:  %8.3f ms CPU\n", PerCallMs([&] {
                auto pids = ListPids(host);
                if (pids) {
                  for (int32_t p : *pids) (void)ReadPidStat(host, p);
                }
              }, passes));

  std::printf("  within them, one updater lookup (getPid, twice per pass): %8.3f ms CPU\n",
              PerCallMs([&] { (void)getPid(host, kAgentUpdatePath); }, passes));

  // The commands they replace, for comparison (one pass: ss per port, top + 5 ls, ps aux, du).
  auto old_pass = [&] {
    for (uint32_t p : ports) {
      (void)getCmdOutBytes("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(p) + "$/'|wc -l", 5s);
    }
    (void)getCmdOutBytes("top -bn1|head -20", 5s);
    for (int i = 0; i < 5; ++i) (void)getCmdOutBytes("ls -f /proc/1/fd/|wc -l", 5s);
    (void)getCmdOutBytes("ps aux", 5s);
    (void)getCmdOutBytes("du -b " + dir + "/resend | awk '{print int($1/1024/1024)}'", 5s);
  };
  std::printf("  the replaced commands (5 ss, top, 5 ls, ps aux, du): %.2f ms CPU/pass\n",
              PerCallMs(old_pass, std::max(1, passes / 4)));

  for (pid_t p : kids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
