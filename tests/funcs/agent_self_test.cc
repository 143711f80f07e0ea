// The agent's own metrics: the updater found in the process table, the agent's memory, the download
// address probe against real local HTTP servers, retried sends and the spool size.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file/file.h"
#include "common/http_fetch.h"
#include "funcs/agent.h"
#include "funcs/gauges.h"
#include "funcs/process.h"
#include "funcs/process_match.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tiny_http.h"
#include "toolkits/sys/fields.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A started copy of sleep whose command line ends in agent-update/bin/agent-update.
class FakeUpdater {
 public:
  explicit FakeUpdater(const TempDir& dir, const std::string& name) {
    const fs::path bin = fs::path(dir.path()) / name / "agent-update/bin";
    fs::create_directories(bin);
    path_ = (bin / "agent-update").string();
    fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{path_, "60"}, "/dev/null",
                                            "/dev/null");
    // Running once the exec has replaced the forked test's command line.
    WaitUntil([&] {
      auto cmd = ToString("/proc/" + std::to_string(child_->pid()) + "/cmdline");
      return cmd.ok() && cmd->find("agent-update") != std::string::npos;
    });
  }
  pid_t pid() const { return child_->pid(); }

 private:
  std::string path_;
  std::unique_ptr<ChildProcess> child_;
};

std::vector<std::string> Names(const CollectorResult& r) {
  std::vector<std::string> out;
  for (const auto& m : *r) out.push_back(m.Metric);
  return out;
}

double VmRssMiB(pid_t pid) {
  auto lines = ReadLine("/proc/" + std::to_string(pid) + "/status");
  for (const auto& l : *lines) {
    if (l.rfind("VmRSS:", 0) == 0) {
      uint64_t kb = 0;
      (void)ParseUint64(SplitFields(l)[1], kb);
      return static_cast<double>(kb / 1024);
    }
  }
  return -1;
}

}  // namespace

TEST(AgentMetrics, UpdaterFoundInTheProcessTable) {
  TempDir dir;
  const std::string pattern = dir.path() + "/one/agent-update/bin/agent-update";
  EXPECT_EQ(getPid(pattern).error().text, "process not exist");
  // No updater: three samples, the updater gauge untouched; memory is the agent's VmRSS.
  // The resident size moves while the collector runs (more so under a sanitizer): it is read
  // before and after the call.
  const double rss_before = VmRssMiB(::getpid());
  auto r = AgentMetrics(pattern);
  const double rss_after = VmRssMiB(::getpid());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Names(r), (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                                "sys.host.agent.memory.used"}));
  EXPECT_EQ((*r)[0].Value, 1);
  EXPECT_GE((*r)[2].Value, std::min(rss_before, rss_after) - 1);
  EXPECT_LE((*r)[2].Value, std::max(rss_before, rss_after) + 1);
  EXPECT_EQ(ProAgentUpdateStatus.size(), 0u);
  EXPECT_EQ(ProAgentStatus.Find({"alive"})->Get(), 1);

  FakeUpdater one(dir, "one");
  EXPECT_EQ(*getPid(pattern), std::to_string(one.pid()));
  ProcessCpu().addProcessStat(ProcessCpuTable::kAgentSource, one.pid(), 3.5);
  r = AgentMetrics(pattern);
  EXPECT_EQ(Names(r), (std::vector<std::string>{
                          "sys.host.agent.alive", "sys.host.agent.cpu.usage",
                          "sys.host.agent.memory.used", "sys.host.agentupdate.cpu.usage",
                          "sys.host.agentupdate.memory.used"}));
  EXPECT_EQ((*r)[3].Value, 3.5);
  EXPECT_EQ(ProAgentUpdateStatus.Find({"cpu"})->Get(), 3.5);
  EXPECT_EQ(ProAgentUpdateStatus.Find({"mem"})->Get(), (*r)[4].Value);

  // The refresh finds the updater with the agent itself and samples both in one window.
  UpdateProcessStat(AgentHost(), 50ms);
  EXPECT_TRUE(getProcessStat(::getpid()).ok());
}

TEST(AgentMetrics, TwoUpdatersAreMultipleProcess) {
  TempDir dir;
  FakeUpdater a(dir, "two"), b(dir, "two2");
  // One pattern that both command lines contain.
  EXPECT_EQ(getPid(dir.path() + "/two").error().text, "multiple process");
  auto r = AgentMetrics(dir.path() + "/two");
  EXPECT_EQ(r->size(), 3u);
}

// A host without an updater fails the lookup every pass: the error line is not repeated each time.
TEST(AgentMetrics, MissingUpdaterIsNotLoggedEveryPass) {
  TempDir logs;
  ASSERT_TRUE(TryInitLogger(logs.path(), "agent", ".log", 50, "INFO").ok());
  const std::string pattern = logs.path() + "/agent-update/bin/agent-update";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AgentMetrics(pattern)->size(), 3u);
  ASSERT_TRUE(FlushLogs(5s));
  const std::string log = ReadFileText(LoggerCurrentFile());
  size_t lines = 0;
  for (size_t p = log.find("get agent update pid failed"); p != std::string::npos;
       p = log.find("get agent update pid failed", p + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << log;  // once per few minutes (none when an earlier test logged it)
}

// Command lines read from the process table joined by single blanks, as pgrep reads them.
TEST(AgentMetrics, UpdaterLookupOnFixtureTree) {
  const HostPaths host =
      HostPaths::FromRoot(std::string(AGENT_TESTDATA_DIR) + "/host/process_titles");
  EXPECT_EQ(*getPid(host, "nginx: worker process"), "10");  // padded title
  EXPECT_EQ(*getPid(host, "tool  --flag"), "12");           // an empty argument between
  EXPECT_EQ(getPid(host, kAgentUpdatePath).error().text, "process not exist");
  EXPECT_EQ(getPid(host, "r").error().text, "multiple process");
  EXPECT_FALSE(getPid(HostPaths::FromRoot("/nonexistent"), kAgentUpdatePath).ok());
}

TEST(AgentAddrResolution, AnyAnswerCountsAndOnlyHeadersAreRead) {
  SetFetchProgram(FETCH_CHILD);
  {
    TinyHttp srv("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false);
    auto r = AgentAddrResolution("http://127.0.0.1:" + std::to_string(srv.port()) + "/x/y?z=1");
    EXPECT_EQ((*r)[0].Metric, "sys.host.agent.addr.resolution");
    EXPECT_EQ((*r)[0].Value, 0);
    EXPECT_EQ(ProAgentAddrResolution.Get(), 0);
    EXPECT_EQ(srv.LastRequest().rfind("GET /x/y?z=1 HTTP/1.1\r\n", 0), 0u) << srv.LastRequest();
  }
  {
    // A server that would send a gigabyte: the probe stops after the headers.
    TinyHttp srv("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(CheckAddr("http://127.0.0.1:" + std::to_string(srv.port()) + "/big"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(srv.BodyBytesSent(), 64u << 20);
  }
  // Nothing listening, a name that does not resolve, no address at all: 1.
  int closed = 0;
  {
    TinyHttp srv("", false);
    closed = srv.port();
  }
  EXPECT_EQ((*AgentAddrResolution("http://127.0.0.1:" + std::to_string(closed) + "/"))[0].Value, 1);
  EXPECT_EQ((*AgentAddrResolution("http://no-such-host.invalid/"))[0].Value, 1);
  EXPECT_EQ((*AgentAddrResolution(""))[0].Value, 1);
  EXPECT_EQ(ProAgentAddrResolution.Get(), 1);
}

TEST(AgentAddrResolution, HonoursHttpProxy) {
  SetFetchProgram(FETCH_CHILD);
  TinyHttp proxy("HTTP/1.1 502 Bad Gateway\r\n\r\n", false);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  EXPECT_TRUE(CheckAddr("http://download.example.invalid:8000/plugins/"));
  ::unsetenv("http_proxy");
  EXPECT_NE(proxy.LastRequest().find("download.example.invalid:8000"), std::string::npos)
      << proxy.LastRequest();
}

TEST(AgentRetry, ReportsBothCounters) {
  TransferRetryNum.store(7);
  TransferGrayRetryNum.store(2);
  auto r = AgentRetry();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Metric, "sys.host.agent.retry");
  EXPECT_EQ((*r)[0].Value, 7);
  EXPECT_EQ((*r)[1].Metric, "sys.host.agent.gray.retry");
  EXPECT_EQ((*r)[1].Value, 2);
  EXPECT_EQ(ProAgentRetry.Get(), 7);
  EXPECT_EQ(ProAgentRetryGray.Get(), 2);
}

TEST(FilledDataMetrics, SpoolSizeInWholeMebibytes) {
  TempDir dir;
  const std::string spool = dir / "resend";
  EXPECT_EQ((*FilledDataMetrics(spool))[0].Value, 0);  // no directory
  fs::create_directories(spool);
  std::ofstream(spool + "/1700000000") << std::string(5242880, 'x');
  auto r = FilledDataMetrics(spool);
  EXPECT_EQ((*r)[0].Metric, "sys.host.filled.data.volume");
  EXPECT_EQ((*r)[0].Value, 5);
  EXPECT_EQ(ProFillDataVolume.Get(), 5);
  // Subdirectories count too (their files and their own entries).
  fs::create_directories(spool + "/sub");
  std::ofstream(spool + "/sub/1700000001") << std::string(2u << 20, 'y');
  EXPECT_EQ((*FilledDataMetrics(spool))[0].Value, 7);
}
