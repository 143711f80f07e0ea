// The upstream simulator: in-process and as the upstream-sim program.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "grpc/pool.h"
#include "proto/talvex.grpc.pb.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "upstream_sim.h"

namespace {

// A second simulator asked for the port the first holds must fail to start.
TEST(UpstreamSim, RefusesATakenPort) {
  UpstreamSim first({});
  ASSERT_TRUE(first.Start().ok());
  UpstreamSimOptions o;
  o.port = first.port();
  UpstreamSim second(o);
  EXPECT_FALSE(second.Start().ok());
}

// The upstream-sim program with its stdout on a pipe.
class SimProcess {
 public:
  // The child writes its stdout into the pipe and runs the upstream-sim program; O_CLOEXEC closes
  // both pipe ends in the new program, but dup2 leaves fd 1 open across execv.
  explicit SimProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> argv;
      std::string bin = std::string(AGENT_BINARY_DIR) + "/bin/upstream-sim";
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end is closed in the parent, so the read end reaches end of file once the child
    // exits or closes its stdout.
    out_ = ::fdopen(fds[0], "r");
  }
  // A child not yet reaped by Signal or Wait is killed and reaped, so no test leaves a program
  // running.
  ~SimProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  // The first stdout line ("" on end of file).
  std::string ReadLine() {
    char buf[256];
    // fgets keeps the line feed and stops after 255 characters; end of file or a failed start
    // gives "".
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  // Sends sig and returns the exit status (-1 when it did not exit normally).
  int Signal(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // Exit codes come through as they are; a death by signal reads as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* out_ = nullptr;
};

// Each call makes one Update with one sample and the given token, and gives up after 10 seconds.
grpc::Status CallUpdate(const std::string& addr, const std::string& token) {
  auto stub = talvex::Transfer::NewStub(DialPooled(addr));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  talvex::TransferRequest req;
  req.set_ip("10.1.2.3");
  req.set_token(token);
  req.add_metricvalues()->set_metric("m");
  talvex::TransferResponse resp;
  return stub->Update(&ctx, req, &resp);
}

// A slow service: transfer calls answer after the latency (several at once, none waiting for
// another), a simulated outage still fails them, and a stop with answers pending is orderly.
TEST(UpstreamSim, AnswersAfterItsLatency) {
  UpstreamSimOptions o;
  o.latency_ms = 1000;
  o.keep_records = true;
  UpstreamSim sim(o);
  ASSERT_TRUE(sim.Start().ok());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return CallUpdate(sim.Address(), "t"); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // four calls in parallel: in a row they take 4 s
  EXPECT_EQ(sim.Records("Update").size(), 4U);

  // While failing, the simulator answers transfer calls with UNAVAILABLE.
  sim.SetFailing(true);
  EXPECT_EQ(CallUpdate(sim.Address(), "t").error_code(), grpc::StatusCode::UNAVAILABLE);
  sim.SetFailing(false);
  // A call is left waiting 2 s while Stop runs after 200 ms; its status is discarded, since only
  // an orderly stop without a hang is checked.
  sim.SetLatencyMs(2000);
  auto pending = std::async(std::launch::async, [&] { return CallUpdate(sim.Address(), "t"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sim.Stop();
  (void)pending.get();
}

// The record file is read again from the start on each call, so later checks see lines appended
// since.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(UpstreamSimProgram, RecordsFailsOnRequestAndStopsOnSignal) {
  TempDir dir;
  std::string record = dir / "rec.jsonl";
  std::string fail = dir / "down";
  // Port 0 makes the program choose a free port and print it on its first line; with the fail file
  // present transfer calls fail.
  SimProcess sim({"--port", "0", "--record", record, "--fail-file=" + fail, "--invalid", "all"});
  std::string line = sim.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  std::string addr = line.substr(std::string("listening on ").size());
  addr.pop_back();  // line feed

  ASSERT_TRUE(CallUpdate(addr, "secret-tok").ok());
  auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("method":"Update")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("TokenPresent":true)"), std::string::npos);
  // The record notes only whether a token came, never the token itself.
  EXPECT_EQ(lines[0].find("secret-tok"), std::string::npos);

  // Creating the empty fail file switches the running program to failing calls.
  std::ofstream(fail) << "";
  auto st = CallUpdate(addr, "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  lines = Lines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("TokenPresent":false)"), std::string::npos);
  // A failed call says so in its line.
  EXPECT_EQ(lines[0].find(R"("Failed")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"(,"Failed":true})"), std::string::npos) << lines[1];

  // A second program on the same port refuses to start.
  SimProcess twin({"--port", addr.substr(addr.rfind(':') + 1)});
  // A second program on a taken port prints no listening line and exits with status 1.
  EXPECT_EQ(twin.ReadLine(), "");
  EXPECT_EQ(twin.Wait(), 1);

  // SIGTERM stops the program with exit status 0.
  EXPECT_EQ(sim.Signal(SIGTERM), 0);
}

// With --fail-every 2 every second transfer call fails, so four calls go ok, failed, ok, failed.
TEST(UpstreamSimProgram, FailsEveryNthTransferCall) {
  SimProcess sim({"--port", "0", "--fail-every", "2"});
  std::string line = sim.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  std::string addr = line.substr(std::string("listening on ").size());
  addr.pop_back();
  std::vector<bool> ok;
  for (int i = 0; i < 4; ++i) ok.push_back(CallUpdate(addr, "t").ok());
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(sim.Signal(SIGTERM), 0);
}

// An unknown flag, a non-numeric port, a missing value and an unsupported --register all end with
// usage status 2 before anything is printed.
TEST(UpstreamSimProgram, BadFlagsAreUsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--nope", "1"}, {"--port", "x"}, {"--port"}, {"--register", "/a"}}) {
    SimProcess sim(args);
    EXPECT_EQ(sim.Wait(), 2);
  }
  // Valid flags print the listening line, and SIGINT stops the program with status 0, as SIGTERM
  // does.
  SimProcess sim({"--port", "0"});
  EXPECT_NE(sim.ReadLine(), "");
  EXPECT_EQ(sim.Signal(SIGINT), 0);
}

}  // namespace
