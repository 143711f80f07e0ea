// The process and port collectors on the live host (read only), against the commands they
// replace, run at the same moment: ss for bound ports, top for the busiest processes, pgrep for
// matching, du for the spool size, ps for state and task counts. Then the watch lists end to end
// through the collectors the agent runs: real processes and ports published as the plugin sync
// task publishes them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include "common/file/file.h"
#include "common/format.h"
#include "funcs/agent.h"
#include "funcs/gauges.h"
#include "funcs/port.h"
#include "funcs/process.h"
#include "funcs/process_count.h"
#include "funcs/process_match.h"
#include "funcs/process_state.h"
#include "funcs/process_watch.h"
#include "funcs/top.h"
#include "plugins/watch_lists.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "toolkits/sys/cmd.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/net_sockets.h"
#include "toolkits/sys/proc_pid.h"
#include "toolkits/sys/top.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Sh(const std::string& cmd) {
  auto out = getCmdOutBytes(cmd, 10s);
  EXPECT_TRUE(out.ok()) << cmd;
  return out.ok() ? *out : std::string();
}

double Num(const std::string& s) {
  double v = 0;
  return ParseFloat64(TrimSpace(s), v) ? v : -1;
}

// The command the port check used to run, per port.
double SsCount(int port) {
  return Num(Sh("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l"));
}
// Listening TCP and bound UDP sockets on port, as ss lists them.
double SsListening(int port) {
  const std::string p = std::to_string(port);
  return Num(Sh("ss -Htln 'sport = :" + p + "' | wc -l")) + Num(Sh("ss -Huan 'sport = :" + p + "' | wc -l"));
}

int Socket(int type, int port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
// A port nothing uses: bound once, then closed.
int FreePort() {
  int fd = Socket(SOCK_STREAM);
  int p = PortOf(fd);
  ::close(fd);
  return p;
}

// A copy of program named name under dir, started with args.
std::unique_ptr<ChildProcess> StartNamed(const TempDir& dir, const std::string& program,
                                         const std::string& name, std::vector<std::string> args) {
  const std::string path = dir / name;
  if (!fs::exists(path)) fs::copy_file(program, path);
  args.insert(args.begin(), path);
  auto child = std::make_unique<ChildProcess>(args, "/dev/null", "/dev/null");
  WaitUntil([&] {
    auto s = ReadPidStat(AgentHost(), child->pid());
    return s.ok() && s->Comm == name.substr(0, 15);
  });
  return child;
}

std::set<int32_t> Pgrep(const std::string& args) {
  std::set<int32_t> out;
  std::istringstream in(Sh("pgrep " + args + " || true"));
  int32_t p;
  while (in >> p) out.insert(p);
  return out;
}

double ValueOf(const CollectorResult& r, const std::string& metric, const std::string& tags) {
  for (const auto& m : *r) {
    if (m.Metric == metric && m.Tags == tags) return m.Value;
  }
  return -99;
}

}  // namespace

TEST(ProcessHost, PortsAgreeWithSsForListenersAndDropLingeringConnections) {
  int tcp = Socket(SOCK_STREAM);
  ASSERT_EQ(::listen(tcp, 8), 0);
  const int tcp_port = PortOf(tcp);
  int client = Connect(tcp_port);
  int server_side = ::accept(tcp, nullptr, nullptr);
  int udp = Socket(SOCK_DGRAM);
  const int udp_port = PortOf(udp);
  const int closed = FreePort();

  auto r = PortMetrics(AgentHost(), {static_cast<uint32_t>(tcp_port), static_cast<uint32_t>(udp_port),
                                     static_cast<uint32_t>(closed)});
  // The kernel's netlink answer (what the agent asks on a real host) and the socket tables agree.
  // A kernel without socket diagnostics makes the agent read the tables; the rest still holds.
  auto kernel = BoundPortsFromKernel();
  auto tables = BoundPortsFromTables(AgentHost());
  ASSERT_TRUE(tables.ok()) << tables.error().text;
  auto count = [](const PortCounts& c, int port) {
    auto it = c.find(static_cast<uint32_t>(port));
    return it == c.end() ? int64_t{0} : it->second;
  };
  if (kernel.ok()) {
    for (int port : {tcp_port, udp_port, closed}) {
      EXPECT_EQ(count(*kernel, port), count(*tables, port)) << "port " << port;
    }
    EXPECT_EQ(count(*kernel, tcp_port), 1);
    EXPECT_EQ(count(*kernel, udp_port), 1);
  } else {
    std::cout << "no socket diagnostics here (" << kernel.error().text << "): tables only\n";
  }
  EXPECT_EQ(count(*tables, tcp_port), 1);
  EXPECT_EQ(count(*tables, udp_port), 1);
  for (int port : {tcp_port, udp_port, closed}) {
    SCOPED_TRACE(port);
    const double alive = ValueOf(r, "sys.host.port.alive", "port=" + std::to_string(port));
    EXPECT_EQ(alive, SsCount(port) != 0 ? 1 : 0);  // the old command agrees on alive
    EXPECT_EQ(ProPortAlive.Find({std::to_string(port)})->Get(), SsListening(port));
  }
  // The listener itself counts once; the old command also counted both ends of the connection.
  EXPECT_EQ(ProPortAlive.Find({std::to_string(tcp_port)})->Get(), 1);
  EXPECT_GE(SsCount(tcp_port), 2);

  // Listener closed while the connection lingers: nothing is bound, though ss -tlnua still
  // lists the established sockets on the port.
  ::close(tcp);
  r = PortMetrics(AgentHost(), {static_cast<uint32_t>(tcp_port)});
  EXPECT_EQ(ValueOf(r, "sys.host.port.alive", "port=" + std::to_string(tcp_port)), 0);
  EXPECT_GT(SsCount(tcp_port), 0);
  auto after = BoundPortsFromTables(AgentHost());
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(count(*after, tcp_port), 0);
  ::close(client);
  ::close(server_side);
  ::close(udp);
}

TEST(ProcessHost, TopAgreesWithTopForABusyProcess) {
  TempDir dir;
  auto busy = StartNamed(dir, "/bin/bash", "busyspin_h13", {"-c", "while :; do :; done"});
  std::this_thread::sleep_for(500ms);
  // The same moment: top's own batch iteration (every process) while the reader samples its
  // window. On a loaded host the busy process need not be among the first five, so the whole
  // list is compared.
  auto top_out = std::async(std::launch::async, [] { return Sh("COLUMNS=512 top -bn1 -w 512"); });
  TopOptions opts;
  opts.count = 100000;
  opts.window = 1s;
  opts.exclude_pid = ::getpid();
  auto ours = Top(AgentHost(), opts);
  const std::string theirs = top_out.get();
  ASSERT_TRUE(ours.ok());

  const TopUsage* mine = nullptr;
  for (const auto& u : *ours) {
    if (u.Pid == static_cast<uint32_t>(busy->pid())) mine = &u;
    EXPECT_NE(u.Pid, static_cast<uint32_t>(::getpid()));  // the sampler leaves itself out
  }
  ASSERT_NE(mine, nullptr);
  // Highest share first.
  for (size_t i = 1; i < ours->size(); ++i) EXPECT_GE((*ours)[i - 1].Cpu, (*ours)[i].Cpu);

  // top's line of the process: PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND.
  const std::string pid = std::to_string(busy->pid());
  std::vector<std::string_view> line;
  ForEachLine(theirs, [&](std::string_view l) {
    auto f = SplitFields(l);
    if (line.empty() && f.size() >= 12 && f[0] == pid) line = f;
  });
  ASSERT_FALSE(line.empty()) << theirs;
  EXPECT_EQ(std::string(line[11]), mine->Process);
  const std::string user(line[1]);  // top cuts long names with a "+"
  EXPECT_EQ(mine->User.substr(0, user.find('+')), user.substr(0, user.find('+')));
  // Shares over windows that overlap but are not equal: close, not identical.
  EXPECT_GT(mine->Cpu, 0);
  EXPECT_NEAR(mine->Cpu, Num(std::string(line[8])), 35);
  EXPECT_NEAR(mine->Mem, Num(std::string(line[9])), 0.2);
  EXPECT_EQ(mine->File, Num(Sh("ls -f /proc/" + pid + "/fd/|wc -l")));

  // The collector's tags for the first five.
  auto samples = ::Top(AgentHost(), 200ms);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 15u);
}

TEST(ProcessHost, MatchingAgreesWithPgrep) {
  TempDir dir;
  auto a = StartNamed(dir, "/bin/sleep", "h13watch", {"60"});
  auto b = StartNamed(dir, "/bin/sleep", "h13watch", {"61"});
  auto other = StartNamed(dir, "/bin/sleep", "h13watch2", {"62"});
  auto all = ListProcessCmdlines(AgentHost());
  ASSERT_TRUE(all.ok());
  auto by_cmd = getInfoByProcName(MonitorProcess{"h13watch", 1}, *all);
  ASSERT_TRUE(by_cmd.ok());
  EXPECT_EQ(std::set<int32_t>(by_cmd->begin(), by_cmd->end()), Pgrep("-x h13watch"));
  EXPECT_EQ(by_cmd->size(), 2u);
  auto by_arg = getInfoByProcName(MonitorProcess{"61", 2}, *all);
  ASSERT_TRUE(by_arg.ok());
  EXPECT_TRUE(std::set<int32_t>(by_arg->begin(), by_arg->end()).contains(b->pid()));
}

// A process rewriting its title as nginx does (the rest of the argument area NUL-padded); its
// command line reads as the title once the exec has replaced the forked test's.
std::unique_ptr<ChildProcess> StartPaddedTitle(const std::string& title) {
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{PADDED_TITLE, title, "60", std::string(title.size() + 16, 'x')},
      "/dev/null", "/dev/null");
  WaitUntil([&] {
    auto cmd = ReadCmdline(AgentHost(), child->pid());
    return cmd.ok() && *cmd == std::vector<std::string>{title};
  });
  return child;
}

// The updater lookup against "pgrep -f" at the same moment, with none, one and two processes
// carrying the updater's path (the second under a padded title).
TEST(ProcessHost, UpdaterLookupAgreesWithPgrep) {
  // "[a]" keeps the shell that runs pgrep from matching its own command line.
  const std::string pgrep = "-f '[a]gent-update/bin/agent-update'";
  auto agree = [&]() -> std::set<int32_t> {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto before = Pgrep(pgrep);
      auto got = getPid(AgentHost(), kAgentUpdatePath);
      if (Pgrep(pgrep) != before) continue;  // a process came or went meanwhile
      if (before.empty()) {
        EXPECT_EQ(got.error().text, "process not exist");
      } else if (before.size() == 1) {
        EXPECT_EQ(got.ok() ? *got : "error: " + got.error().text, std::to_string(*before.begin()));
      } else {
        EXPECT_EQ(got.error().text, "multiple process");
      }
      return before;
    }
    ADD_FAILURE() << "pgrep never answered the same twice";
    return {};
  };
  const std::set<int32_t> host_own = agree();  // normally none

  TempDir dir;
  fs::create_directories(dir / "agent-update/bin");
  const std::string updater = dir / "agent-update/bin/agent-update";
  fs::copy_file("/bin/sleep", updater);
  auto one = std::make_unique<ChildProcess>(std::vector<std::string>{updater, "60"}, "/dev/null",
                                            "/dev/null");
  WaitUntil([&] {
    auto cmd = ReadCmdline(AgentHost(), one->pid());
    return cmd.ok() && !cmd->empty() && cmd->front() == updater;
  });
  auto with_one = agree();
  EXPECT_TRUE(with_one.contains(one->pid()));
  EXPECT_EQ(with_one.size(), host_own.size() + 1);

  auto two = StartPaddedTitle("/opt/agent-update/bin/agent-update -c /opt/agent-update/conf");
  auto with_two = agree();
  EXPECT_TRUE(with_two.contains(two->pid()));
  EXPECT_EQ(with_two.size(), host_own.size() + 2);
}

TEST(ProcessHost, SpoolSizeAgreesWithDu) {
  TempDir dir;
  std::ofstream(dir / "1700000000") << std::string(3u << 20, 'x');
  std::ofstream(dir / "1700000300") << std::string(1234567, 'y');
  // The old command, valid while the directory has no subdirectory.
  const double du = Num(Sh("du -b " + dir.path() + " | awk '{print int($1/1024/1024)}'"));
  EXPECT_EQ((*FilledDataMetrics(dir.path()))[0].Value, du);
  EXPECT_EQ(*DirApparentSize(dir.path()), static_cast<uint64_t>(Num(Sh("du -sb " + dir.path() + " | cut -f1"))));
  fs::create_directories(dir / "sub/deeper");
  std::ofstream(dir / "sub/deeper/x") << std::string(777, 'z');
  EXPECT_EQ(*DirApparentSize(dir.path()), static_cast<uint64_t>(Num(Sh("du -sb " + dir.path() + " | cut -f1"))));
}

TEST(ProcessHost, CountsAgreeWithPs) {
  // Processes come and go on a busy host: the counts agree within a few.
  auto status = ProcessStatus(AgentHost());
  const double ps_s = Num(Sh("ps -e -o stat=,ppid= | awk '$2!=2 && $1 ~ /^S/' | wc -l"));
  ASSERT_TRUE(status.has_value());
  for (const auto& m : *status) {
    if (m.Metric == "sys.host.process.count.status.s") {
      EXPECT_NEAR(m.Value, ps_s, 10);
    }
  }
  auto percent = ProcessPercent(AgentHost());
  const double threads = Num(Sh("ps -eL --no-headers | wc -l"));
  ASSERT_TRUE(percent.has_value());
  EXPECT_NEAR((*percent)[1].Value, threads, 20);
  EXPECT_EQ(*GetMemUsage(::getpid()),
            static_cast<int32_t>(Num(Sh("awk '/VmRSS/{print int($2/1024)}' /proc/" +
                                        std::to_string(::getpid()) + "/status"))));
}

// The watch lists as the heartbeat server's answer fills them, through the collectors and the
// CPU refresh the agent runs.
TEST(ProcessHost, WatchListsEndToEnd) {
  TempDir dir;
  auto proc = StartNamed(dir, "/bin/sleep", "h13e2e", {"60"});
  int tcp = Socket(SOCK_STREAM);
  ASSERT_EQ(::listen(tcp, 8), 0);
  const uint32_t open_port = static_cast<uint32_t>(PortOf(tcp));
  const uint32_t closed_port = static_cast<uint32_t>(FreePort());
  SetMonitorProcesses({{"h13e2e", 1}, {"h13missing", 1}});
  SetPorts({open_port, closed_port});

  UpdateCommonProcessStat();  // one shared one-second window
  auto ports = PortMetrics();
  auto procs = ProcessMetricsSafe();
  ASSERT_TRUE(ports.has_value());
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(ValueOf(ports, "sys.host.port.alive", Sprintf("port=%d", open_port)), 1);
  EXPECT_EQ(ValueOf(ports, "sys.host.port.alive", Sprintf("port=%d", closed_port)), 0);
  const std::string per = Sprintf("process=h13e2e,pid=%d,type=cmd", proc->pid());
  EXPECT_EQ(ValueOf(procs, "sys.host.process.alive", "process=h13e2e,type=cmd"), 1);
  EXPECT_EQ(ValueOf(procs, "sys.host.process.alive", per), 1);
  EXPECT_EQ(ValueOf(procs, "sys.host.process.cpu.usage", per), 0);  // asleep all along
  EXPECT_GE(ValueOf(procs, "sys.host.process.etime", per), 0);
  EXPECT_EQ(ValueOf(procs, "sys.host.process.open.file", per),
            Num(Sh(Sprintf("ls /proc/%d/fd | wc -l", proc->pid()))));
  EXPECT_EQ(ValueOf(procs, "sys.host.process.alive", "process=h13missing,type=cmd"), 0);
  EXPECT_EQ(ProProcessAlive.Find({"h13e2e", std::to_string(proc->pid())})->Get(), 1);

  // The server drops the process watch and one port: neither is reported any more.
  SetMonitorProcesses({{"h13missing", 1}});
  SetPorts({closed_port});
  UpdateCommonProcessStat();
  ports = PortMetrics();
  procs = ProcessMetricsSafe();
  EXPECT_EQ(ports->size(), 1u);
  EXPECT_EQ(procs->size(), 1u);
  EXPECT_EQ(ValueOf(procs, "sys.host.process.alive", "process=h13missing,type=cmd"), 0);
  EXPECT_EQ(ProProcessAlive.Find({"h13e2e", std::to_string(proc->pid())}), nullptr);
  EXPECT_EQ(ProPortAlive.Find({std::to_string(open_port)}), nullptr);
  EXPECT_FALSE(getProcessStat(proc->pid()).ok());  // left the CPU table with the watch
  ::close(tcp);
}
