// The agent binary end to end: command line, configuration errors, start-up and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

// The built agent binary; AGENT_BINARY_DIR comes from the build.
const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/bin/agent";

// status stays -1 when the process did not exit normally, for example when a signal ended it.
struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the agent to completion in dir, capturing both outputs.
RunResult RunAgent(const std::string& dir, const std::string& args) {
  RunResult r;
  // Directory and binary are single-quoted, but args reaches the shell as it is, so callers quote
  // arguments holding spaces or JSON themselves. Each run overwrites out.txt and err.txt in dir.
  std::string cmd = "cd '" + dir + "' && '" + kAgent + "' " + args + " >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(dir + "/out.txt");
  r.err = Slurp(dir + "/err.txt");
  return r;
}

// Tests edit this text by string replacement, so the substrings "enabled": false} and "INFO" must
// stay. The log section places the agent log at log/agent<date>0.log, which is the file
// AgentLogText reads.
const char* kConfig = R"({
  "ip": "10.1.2.3",
  "log": {"logdir": "log", "logprefix": "agent", "logsize": 50, "loglevel": "INFO"},
  "transfer": {"enabled": false},
  "limit": {"cpu_disable": true, "memory_disable": true},
  "package": {"size": 100, "frequency": 10, "queuelen": 100}
})";

}  // namespace

TEST(AgentBinary, CommandLine) {
  TempDir tmp;
  struct Case {
    std::string args;
    int status;
    std::string out_has, err_has;
  } cases[] = {
      {"-v", 0, "2.4.8\n", ""},
      {"-v -u -d x", 0, "2.4.8\n", ""},
      {"-x", 2, "", "flag provided but not defined: -x"},
      {"-c", 2, "", "flag needs an argument: -c"},
      {"-h", 0, "", "configuration file, json format"},
      {"-c missing.json", 1, "", "[ERROR][config][LoadConfig] config file: missing.json is not existent."},
  };
  // -v prints the version and ends with 0, even with -u and -d. Flag errors end with 2, and a
  // missing configuration file ends with 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = RunAgent(tmp.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // The output is exactly the version line, with nothing else on standard output.
  EXPECT_EQ(RunAgent(tmp.path(), "-v -u").out, "2.4.8\n");
}

TEST(AgentBinary, ConfigurationParseFailures) {
  TempDir tmp;
  std::ofstream(tmp / "bad.json") << "{ not json";
  // A string where a number belongs fails parsing just as malformed JSON does: status 1 and the
  // file name in the message.
  std::ofstream(tmp / "str.json") << R"({"package": {"size": "100", "frequency": 10}})";
  for (const char* f : {"bad.json", "str.json"}) {
    RunResult r = RunAgent(tmp.path(), std::string("-c ") + f);
    EXPECT_EQ(r.status, 1) << f;
    EXPECT_NE(r.err.find(std::string("[ERROR][config][LoadConfig] parse config file: ") + f + " fail: "), std::string::npos) << r.err;
  }
}

TEST(AgentBinary, UploadMode) {
  TempDir tmp;
  std::ofstream(tmp / "cfg.json") << R"({"http": {"listen_port": 1}, "package": {"frequency": 10}})";
  std::string d31(31, 'x');
  // 31 bytes are refused before any connection is made, reported as invalid input on standard
  // output.
  RunResult r = RunAgent(tmp.path(), "-c cfg.json -u -d " + d31);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "invalid input " + d31 + "\n");
  // 32 bytes are posted; nothing listens on port 1.
  r = RunAgent(tmp.path(), "-c cfg.json -u -d " + std::string(32, 'x'));
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can only match at the start, so this checks that the output begins with
  // error: .
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

TEST(AgentBinary, UploadModePostsTheDataAndReportsTheAnswer) {
  TempDir tmp;
  httplib::Server srv;
  // Shared with the server's handler thread.
  std::mutex mu;
  std::string got_body, got_type;
  int answer = 200;
  srv.Post("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got_body = req.body;
    got_type = req.get_header_value("Content-Type");
    res.status = answer;
    res.set_content(answer == 200 ? "ok" : "rejected: bad sample", "text/plain");
  });
  // Binds to any free port on the loopback address, and the server then serves from its own
  // thread.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { srv.listen_after_bind(); });
  // http.listen_port decides where the upload is sent, here to the test server.
  std::ofstream(tmp / "cfg.json") << R"({"http": {"listen_port": )" << port << R"(}, "package": {"frequency": 10}})";
  std::string data = R"([{"Metric":"m","Value":1.5,"Endpoint":"10.0.0.1"}])";

  // Single quotes keep the JSON as one shell argument.
  RunResult r = RunAgent(tmp.path(), "-c cfg.json -u -d '" + data + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "success\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got_body, data);
    EXPECT_EQ(got_type, "application/json");
    // Changed under the lock because the handler thread reads it.
    answer = 400;
  }
  r = RunAgent(tmp.path(), "-c cfg.json -u -d '" + data + "'");
  EXPECT_EQ(r.status, 1);
  // A non-200 reply is reported with its body after error: and ends with status 1.
  EXPECT_EQ(r.out, "error: rejected: bad sample\n");
  srv.stop();
  t.join();
}

TEST(AgentBinary, StartsLogsAndStopsOnSigterm) {
  TempDir tmp;
  std::ofstream(tmp / "cfg.json") << kConfig;
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, 99 marks a failed chdir and 98 a failed exec.
    if (chdir(tmp.path().c_str()) != 0) _exit(99);
    freopen("out.txt", "w", stdout);
    execl(kAgent.c_str(), kAgent.c_str(), "-c", "cfg.json", nullptr);
    _exit(98);
  }
  ASSERT_GT(pid, 0);
  // Start-up may take up to 20 seconds before the success line reaches out.txt.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(tmp / "out.txt").find("[main] start agent success") != std::string::npos; }, std::chrono::seconds(20)));
  // Once start-up is reported, a stop signal means the orderly stop, at once.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // fatal.log uses its own line format, a date with slashes and file:line, unlike the agent log.
  std::string fatal = Slurp(tmp / "log/fatal.log");
  // The stop begin line with the signal name must come before stopping agent ok, with any lines in
  // between.
  std::regex stop(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+:\d+: \[main\] stop begin\.Signal: terminated\n)"
                  R"((.*\n)*\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+:\d+: \[main\] stopping agent ok\n)");
  EXPECT_TRUE(std::regex_search(fatal, stop)) << fatal;

  char date[16];
  time_t now = time(nullptr);
  // Today's local date forms the name of file index 0, the file the agent opened.
  strftime(date, sizeof date, "%Y%m%d", localtime(&now));
  std::string log = Slurp(tmp / ("log/agent" + std::string(date) + "0.log"));
  std::regex init(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+\] \[INFO\]\[main\] logger init succeed\n)");
  EXPECT_TRUE(std::regex_search(log, init)) << log;
  EXPECT_NE(log.find("[INFO][main] stop agent.Signal: terminated"), std::string::npos) << log;
  std::string out = Slurp(tmp / "out.txt");
  EXPECT_NE(out.find("[main] start agent success\n"), std::string::npos);
}

TEST(AgentBinary, OtherPrefixKeepsRetrying) {
  TempDir tmp;
  std::ofstream(tmp / "cfg.json") << R"({"ip": "10.1.2.3", "log": {"logdir": "log", "logprefix": "other"},
                                         "limit": {"cpu_disable": true, "memory_disable": true},
                                         "package": {"frequency": 10}})";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(tmp.path().c_str()) != 0) _exit(99);
    freopen("out.txt", "w", stdout);
    // Unbuffered, so each retry message reaches out.txt while the process is still running.
    setvbuf(stdout, nullptr, _IONBF, 0);
    execl(kAgent.c_str(), kAgent.c_str(), "-c", "cfg.json", nullptr);
    _exit(98);
  }
  // With prefix other, initialising the logger from the configuration keeps failing and retrying,
  // and start-up never completes.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(tmp / "out.txt").find("[main] logger init from config failed, retry ...") != std::string::npos; }, std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(tmp / "out.txt").find("start agent success"), std::string::npos);
  // A stop during start-up ends the process at once, by the signal's default action.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process ended through the signal rather than through exit, so WIFSIGNALED holds.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

namespace {

// Starts the agent in dir with cfg.json; waits until it reports its start.
pid_t StartAgentIn(const TempDir& tmp) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(tmp.path().c_str()) != 0) _exit(99);
    freopen("out.txt", "w", stdout);
    execl(kAgent.c_str(), kAgent.c_str(), "-c", "cfg.json", nullptr);
    _exit(98);
  }
  // On a timeout the child is killed and reaped, and -1 makes the caller's ASSERT_GT fail.
  if (pid > 0 && !WaitUntil([&] { return Slurp(tmp / "out.txt").find("[main] start agent success") != std::string::npos; }, std::chrono::seconds(20))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

std::string AgentLogText(const TempDir& tmp) {
  char date[16];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y%m%d", localtime(&now));
  // Same name as in StartsLogsAndStopsOnSigterm: today's file with index 0.
  return Slurp(tmp / ("log/agent" + std::string(date) + "0.log"));
}

// Sends sig to the agent and expects an orderly stop: exit status 0.
void StopAndExpectStatusZero(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The blocked-signal mask of every thread of pid ("SigBlk:" in /proc/<pid>/task/<tid>/status).
std::vector<std::bitset<64>> ThreadSignalMasks(pid_t pid) {
  std::vector<std::bitset<64>> masks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream in(Slurp(e.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      // SigBlk is a hexadecimal mask in which bit n-1 stands for signal n.
      if (line.rfind("SigBlk:", 0) == 0) masks.emplace_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  return masks;
}

}  // namespace

// The stop signals and SIGHUP are blocked in every thread of the running agent (the main
// thread reads them from a descriptor), so none can land on a task thread, a gRPC thread or a
// ZooKeeper client thread and be lost there.
TEST(AgentBinary, SignalsBlockedInEveryThread) {
  TempDir tmp;
  std::ofstream(tmp / "cfg.json") << kConfig;
  pid_t pid = StartAgentIn(tmp);
  ASSERT_GT(pid, 0);
  auto masks = ThreadSignalMasks(pid);
  // More than five threads, so the check reaches threads other than the main one.
  EXPECT_GT(masks.size(), 5u);
  for (const auto& m : masks) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) EXPECT_TRUE(m.test(sig - 1)) << "signal " << sig;
  }
  StopAndExpectStatusZero(pid, SIGINT);
  // SIGINT is logged by its name, interrupt.
  EXPECT_NE(AgentLogText(tmp).find("stop agent.Signal: interrupt"), std::string::npos);
}

// SIGHUP reloads the configuration: a good file takes effect (here its log level), a broken
// one leaves the running configuration in place, logged, and the agent keeps running. An
// unknown key is ignored with one warning at start and one at each reload.
TEST(AgentBinary, SighupReloadsTheConfiguration) {
  TempDir tmp;
  std::string cfg = kConfig;
  // Adds the unknown key intervall to the transfer section; 17 is the length of "enabled": false}.
  cfg.replace(cfg.find(R"("enabled": false})"), 17, R"("enabled": false, "intervall": 5})");
  auto with_level = [&](const std::string& level) {
    std::string c = cfg;
    // 6 is the length of "INFO" including its quotes.
    c.replace(c.find("\"INFO\""), 6, "\"" + level + "\"");
    return c;
  };
  const std::string warning =
      "[WARN][config][LoadConfig] transfer.intervall: unknown key (did you mean transfer.interval?), ignored\n";
  auto warnings = [&] {
    std::string log = AgentLogText(tmp);
    size_t n = 0;
    // Counts non-overlapping occurrences of the warning line in today's agent log.
    for (size_t p = 0; (p = log.find(warning, p)) != std::string::npos; p += warning.size()) ++n;
    return n;
  };
  std::ofstream(tmp / "cfg.json") << with_level("WARN");
  pid_t pid = StartAgentIn(tmp);
  ASSERT_GT(pid, 0);
  // At WARN the start-up lines are not logged, the unknown key is.
  EXPECT_EQ(AgentLogText(tmp).find("start agent success"), std::string::npos);
  EXPECT_EQ(warnings(), 1u) << AgentLogText(tmp);

  std::ofstream(tmp / "cfg.json") << with_level("INFO");
  kill(pid, SIGHUP);
  // This INFO line can only appear once the reloaded level is in effect, so finding it shows that
  // the reload was applied.
  ASSERT_TRUE(WaitUntil([&] { return AgentLogText(tmp).find("[INFO][http][router] reload config,set the loglevel to INFO") != std::string::npos; }, std::chrono::seconds(20)));
  // The reload repeats the unknown-key warning exactly once.
  ASSERT_TRUE(WaitUntil([&] { return warnings() == 2; }, std::chrono::seconds(20))) << AgentLogText(tmp);

  std::ofstream(tmp / "cfg.json") << "{ broken";
  kill(pid, SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return AgentLogText(tmp).find("reload failed, keeping the running configuration") != std::string::npos; }, std::chrono::seconds(20)));
  // After a short pause, WNOHANG returning 0 shows that the agent is still running after the
  // failed reload.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the agent ended";

  // The stop still ends with status 0 after both reloads.
  StopAndExpectStatusZero(pid, SIGTERM);
  EXPECT_NE(AgentLogText(tmp).find("[INFO][main] stop agent.Signal: terminated"), std::string::npos);
}

TEST(AgentBinary, StartUpRefusalsEndWithStatusOneNamingTheKey) {
  TempDir tmp;
  struct Case {
    const char* file;
    const char* json;
    const char* want;
  } cases[] = {
      // Without a log section the logger would never get its prefix: no endless retry.
      {"nolog.json", R"({"ip": "10.1.2.3", "package": {"frequency": 10}})", "log.logprefix"},
      {"huge.json", R"({"ip": "10.1.2.3", "interval": {"cpu": 9223372036854775807},
                       "package": {"frequency": 10}})", "interval.cpu must be at most 86400 seconds"},
      {"big.json", R"({"ip": "10.1.2.3", "transfer": {"timeout": 99999999999999999999},
                      "package": {"frequency": 10}})", "transfer.timeout"},
      {"spool.json", R"({"ip": "10.1.2.3", "package": {"frequency": 10},
                        "resend": {"enabled": true, "splittime": 60, "retentiontime": 0}})",
       "resend.retentiontime must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(tmp / c.file) << c.json;
    // A time limit, so that an agent that waits forever fails the case instead of hanging.
    std::string cmd = "cd '" + tmp.path() + "' && timeout -s KILL 20 '" + kAgent + "' -c " + c.file +
                      " >out.txt 2>err.txt";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    // Each refusal ends with status 1 and names the offending key on standard error.
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    std::string err = Slurp(tmp / "err.txt");
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}
