// The agent binary's local API: listeners at start-up (a taken port, ip 127.0.0.1, a second
// loopback address), the -u mode against the running agent, reload of a broken file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../../tools/upstream-sim/upstream_sim.h"
#include "common/format.h"
#include "http_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// Path of the agent executable under the build's AGENT_BINARY_DIR; every test here starts this
// same binary.
const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/bin/agent";

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so the
// WaitUntil polls below simply keep waiting until the agent has written its output.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes cfg.json with transfer.enabled false and the cpu and memory limits off, so the agent
// starts its local API without collecting; the format arguments follow the placeholders in order:
// ip, transfer address, then the integer port.
void WriteConfig(const TempDir& tmp, const std::string& ip, int port, const std::string& transfer) {
  std::ofstream(tmp / "cfg.json") << Sprintf(
      R"({"ip":"%s","log":{"logdir":"log","logprefix":"agent","logsize":50,"loglevel":"INFO"},)"
      R"("transfer":{"enabled":false,"addr":"%s","timeout":5,"token":"tok"},)"
      R"("limit":{"cpu_disable":true,"memory_disable":true},"http":{"enabled":true,"listen_port":%d},)"
      R"("package":{"size":100,"frequency":10,"queuelen":100}})",
      ip, transfer, port);
}

// Runs the agent to completion through the shell with the temporary directory as working
// directory, so relative names such as cfg.json resolve there; args are pasted in unquoted, which
// is why callers wrap the -d payload in single quotes. Returns the exit status, or -1 when the
// process did not exit normally.
int RunToEnd(const TempDir& tmp, const std::string& args, std::string* out) {
  std::string cmd = "cd '" + tmp.path() + "' && '" + kAgent + "' " + args + " >u_out.txt 2>u_err.txt";
  int rc = std::system(cmd.c_str());
  *out = Slurp(tmp / "u_out.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Binding to port 0 lets the kernel pick a free loopback port, and listen keeps it occupied, so
// the agent's own listener on that port must fail.
TEST(AgentHttp, TakenPortEndsTheStartWithStatus1) {
  TempDir tmp;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // getsockname writes the port the kernel chose back into a, which is then handed to the agent's
  // configuration.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  WriteConfig(tmp, "127.0.0.1", ntohs(a.sin_port), "127.0.0.1:1");
  std::string out;
  EXPECT_EQ(RunToEnd(tmp, "-c cfg.json", &out), 1);
  std::string err = Slurp(tmp / "u_err.txt");
  EXPECT_NE(err.find("[ERROR][http][StartHttp] "), std::string::npos) << err;
  // The socket is closed only after RunToEnd has returned, so the port stays taken for the agent's
  // whole run.
  close(fd);
}

TEST(AgentHttp, LoopbackIpServesOneListenerAndUploadModeWorksAgainstIt) {
  UpstreamSim sim(UpstreamSimOptions{});
  ASSERT_TRUE(sim.Start());
  TempDir tmp;
  int port = FreePort();
  WriteConfig(tmp, "127.0.0.1", port, sim.Address());
  // The working directory is the temporary one, so the relative log directory and the auth_token
  // file the agent writes land inside tmp.
  ChildProcess agent({kAgent, "-c", "cfg.json"}, tmp / "out.txt", tmp / "err.txt", {.cwd = tmp.path()});
  ASSERT_TRUE(WaitUntil([&] { return Slurp(tmp / "out.txt").find("[main] start agent success") != std::string::npos; }))
      << Slurp(tmp / "err.txt");
  EXPECT_NE(Slurp(tmp / "err.txt").find("[INFO][http][StartHttp] http listening 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << Slurp(tmp / "err.txt");
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  std::string data = R"([{"Metric":"app.push.count","Endpoint":"h1","Value":3,"Timestamp":7}])";
  std::string out;
  // In -u mode a second agent process pushes the data through the running agent, prints "success"
  // and exits 0; the simulator must then hold exactly one Update carrying the sample unchanged.
  EXPECT_EQ(RunToEnd(tmp, "-c cfg.json -u -d '" + data + "'", &out), 0);
  EXPECT_EQ(out, "success\n");
  auto recs = sim.Records("Update");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("MetricValues":[{"Metric":"app.push.count","Endpoint":"h1","Value":3,"Timestamp":7}])"),
            std::string::npos)
      << recs[0];
  // A boolean Value is rejected before anything is sent: exit status 1 and the error text on
  // stdout.
  EXPECT_EQ(RunToEnd(tmp, "-c cfg.json -u -d '[{\"Metric\":\"a\",\"Value\":true,\"x\":1}]'", &out), 1);
  EXPECT_EQ(out, "error: value type is not float64 or string\n");

  // A reload of a broken file keeps the agent running on its configuration. Control routes
  // need the token that the agent wrote beside its configuration file.
  std::string token = Slurp(tmp / "auth_token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_FALSE(token.empty());
  cli.set_bearer_token_auth(token.c_str());
  // Overwriting the file with unparsable JSON before reloading: the reload answers 500 while the
  // process keeps running and /api/config still shows the simulator address from the earlier,
  // valid file.
  std::ofstream(tmp / "cfg.json") << "{ broken";
  r = cli.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(agent.Running());
  r = cli.Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(sim.Address()), std::string::npos);
}

TEST(AgentHttp, OwnAddressAndLoopbackAreTwoListeners) {
  TempDir tmp;
  int port = FreePort();
  WriteConfig(tmp, "127.0.0.2", port, "127.0.0.1:1");
  ChildProcess agent({kAgent, "-c", "cfg.json"}, tmp / "out.txt", tmp / "err.txt", {.cwd = tmp.path()});
  ASSERT_TRUE(WaitUntil([&] { return Slurp(tmp / "out.txt").find("[main] start agent success") != std::string::npos; }))
      << Slurp(tmp / "err.txt");
  std::string p = std::to_string(port);
  EXPECT_NE(Slurp(tmp / "err.txt").find("http listening 127.0.0.2:" + p + " 127.0.0.1:" + p), std::string::npos);
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    httplib::Client cli(host, port);
    auto r = cli.Get("/api");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
