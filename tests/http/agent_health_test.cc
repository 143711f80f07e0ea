// The agent binary under a service manager's eyes: the notify socket (READY, STATUS, WATCHDOG,
// STOPPING) and GET /api/health, with the upstream simulator as the transfer service and then
// without it. The agent reads the host through a root of symbolic links (proc, etc, sys/class).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../tools/upstream-sim/upstream_sim.h"
#include "http_test_util.h"
#include "support/agent_config.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/notify_socket.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/bin/agent";

// The whole file as one string; a file that cannot be opened gives "".
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A failed request leaves status 0 and an empty body, so every getter then returns "".
struct Health {
  int status = 0;
  std::string body;
  // Fields come from checks.<name> in the JSON body; a missing check or field gives "".
  std::string check_status(const std::string& name) const { return Field(name, "status"); }
  std::string reason(const std::string& name) const { return Field(name, "reason"); }
  std::string overall() const {
    JsonDoc p;
    return std::string(p.Parse(body)["status"].str().value_or(""));
  }

 private:
  std::string Field(const std::string& name, const char* field) const {
    JsonDoc p;
    return std::string(p.Parse(body)["checks"][name][field].str().value_or(""));
  }
};

// Each notify message goes on its own line, for failure output.
std::string Texts(const std::vector<NotifySocket::Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += m.text + "\n";
  return out;
}

// The 10 s read timeout keeps a stalled agent from blocking the polling loops.
Health GetHealth(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto r = cli.Get("/api/health");
  if (!r) return {};
  return {r->status, r->body};
}

}  // namespace

TEST(AgentSupervision, NotifySocketAndHealthThroughAnOutage) {
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start().ok());
  TempDir run;
  namespace fs = std::filesystem;
  // The host root holds links to the real proc, etc and sys/class, so the agent reads this machine
  // through AGENT_HOST_ROOT.
  fs::create_directories(run / "root/sys");
  fs::create_symlink("/proc", run / "root/proc");
  fs::create_symlink("/etc", run / "root/etc");
  fs::create_symlink("/sys/class", run / "root/sys/class");
  // The health server's port is chosen free before the config is written.
  const int port = FreePort();
  // Short intervals, a 1 s transfer timeout and a 2 s health_send_age let healthy and failing
  // states show within seconds.
  AgentConfig(run.path())
      .Str("transfer.addr", sim.Address()).Bool("transfer.enabled", true)
      .Int("transfer.interval", 2).Int("transfer.timeout", 1)
      .Int("interval.cpu", 2).Int("interval.net", 2).Int("interval.mem", 2).Int("interval.load", 2)
      .Int("interval.diskio", 2).Int("interval.agent", 2)
      .Drop("collector")
      .Bool("http.enabled", true).Int("http.listen_port", port).Str("http.baremetal_ip", "")
      .Int("http.health_send_age", 2)
      .Int("package.frequency", 1)
      .Write(run / "cfg.json");
  // The socket is bound before the agent starts, so READY=1 cannot be sent before anyone listens.
  NotifyRecorder sock(run / "notify");
  ASSERT_TRUE(sock.bound());
  // WATCHDOG_USEC of 1000000 asks for watchdog pings within 1 s.
  ChildProcess agent({kAgent, "-c", run / "cfg.json"}, run / "out.txt", run / "err.txt",
                     {.cwd = run.path(),
                      .env = {{"AGENT_HOST_ROOT", run / "root"},
                              {"NOTIFY_SOCKET", run / "notify"},
                              {"WATCHDOG_USEC", "1000000"}}});

  // READY=1 once the start-up has succeeded, then the state and the pings.
  ASSERT_TRUE(sock.WaitFor("READY=1", 60s)) << Slurp(run / "err.txt");
  EXPECT_NE(Slurp(run / "out.txt").find("[main] start agent success"), std::string::npos);
  ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", 30s));
  ASSERT_TRUE(sock.WaitFor("STATUS=running", 30s));

  // Healthy: samples are acknowledged.
  Health h;
  // Health is polled until it answers 200 and the transfer check reports an acknowledged batch.
  ASSERT_TRUE(WaitUntil([&] {
    h = GetHealth(port);
    return h.status == 200 && h.reason("transfer").rfind("last batch acknowledged", 0) == 0;
  }, 60s)) << h.status << " " << h.body << Slurp(run / "err.txt");
  EXPECT_EQ(h.overall(), "ok");
  EXPECT_EQ(h.reason("discovery"), "transfer.addr is set: " + sim.Address());

  // The transfer service goes away for longer than http.health_send_age.
  sim.Stop();
  // Once no batch has been acknowledged for longer than 2 s, the endpoint must answer 503.
  ASSERT_TRUE(WaitUntil([&] {
    h = GetHealth(port);
    return h.status == 503;
  }, 60s)) << h.status << " " << h.body;
  EXPECT_EQ(h.overall(), "failing");
  EXPECT_EQ(h.check_status("transfer"), "failing") << h.body;
  EXPECT_NE(h.reason("transfer").find("beyond http.health_send_age 2 s"), std::string::npos) << h.body;
  // Collection stays healthy while only the upstream is down.
  EXPECT_EQ(h.check_status("collection"), "ok") << h.body;
  // The STATUS line names the outage and that batches are dropped because resend is off.
  EXPECT_TRUE(sock.WaitFor([](const std::string& t) {
    return t.rfind("STATUS=upstream unreachable since ", 0) == 0 &&
           t.find(": batches are dropped (resend is off)") != std::string::npos;
  }, 30s)) << Texts(sock.Messages());

  // An orderly stop says so, last; READY=1 came first.
  EXPECT_EQ(agent.Kill(SIGTERM, 30s), 0);
  // STOPPING=1 is sent as part of the orderly stop on SIGTERM, which ends with exit status 0.
  EXPECT_TRUE(sock.WaitFor("STOPPING=1", 5s));
  auto all = sock.Messages();
  ASSERT_FALSE(all.empty());
  // READY=1 must be the first message received and STOPPING=1 the last.
  EXPECT_EQ(all.front().text, "READY=1");
  EXPECT_EQ(all.back().text, "STOPPING=1");
}
