// The agent binary with tls.enabled against upstream simulators found through a real
// ZooKeeper, with certificates made at test time: the trusted service gets every sample,
// heartbeat and plugin item while impostors registered beside it (plain text, another CA,
// another name) get no call at all; client certificates; a plain-text service that gets
// nothing until the CA is fixed by a reload, after which the spooled batches arrive.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "common/md5.h"
#include "grpc/pool.h"
#include "support/agent_config.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/sim_record.h"
#include "support/temp_dir.h"
#include "support/tiny_http.h"
#include "support/tls_certs.h"
#include "test_util.h"
#include "tests/support/zk_server.h"
#include "upstream_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kToken[] = "tok1234567";

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A listener that takes whatever a client sends first and hangs up: what crosses the wire
// before any answer.
class FirstBytes {
 public:
  FirstBytes() {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FirstBytes() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      // Everything the client sends within half a second.
      while (::poll(&p, 1, 500) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      std::lock_guard lock(mu_);
      got_.push_back(std::move(data));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

struct Sim {
  std::unique_ptr<ChildProcess> proc;
  std::string record;
  int port = 0;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

class AgentTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ZkTestServer::Shared();
    ASSERT_TRUE(s) << s.error().text;
    zk_ = *s;
    ASSERT_TRUE(zk_->DeleteRecursive("/tls"));
    ASSERT_TRUE(zk_->Create("/tls/heartbeat", ""));
    ASSERT_TRUE(zk_->Create("/tls/transfer", ""));
    // A host tree with just the load average: the load group has samples every second.
    fs::create_directories(dir_ / "host/proc");
    std::ofstream(dir_ / "host/proc/loadavg") << "0.10 0.20 0.30 1/100 1234\n";
    ASSERT_TRUE(MakeTestCerts(Cert("")));
  }

  std::string Cert(const std::string& name) { return dir_ / ("certs/" + name); }

  // A simulator registered for both services; flags add TLS and items.
  Sim StartSim(const std::string& name, std::vector<std::string> flags) {
    Sim sim;
    sim.record = dir_ / (name + ".jsonl");
    std::vector<std::string> argv = {std::string(AGENT_BINARY_DIR) + "/bin/upstream-sim",
                                     "--port", "0", "--record", sim.record, "--zk",
                                     zk_->ConnectString(), "--register",
                                     "/tls/heartbeat,/tls/transfer"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string out = dir_ / (name + ".out");
    sim.proc = std::make_unique<ChildProcess>(argv, out, dir_ / (name + ".err"),
                                              ChildProcess::Options{.cwd = dir_.path(), .env = {}});
    EXPECT_TRUE(WaitUntil([&] { return ReadFileText(out).find("listening on") != std::string::npos; }))
        << ReadFileText(dir_ / (name + ".err"));
    std::string text = ReadFileText(out);
    sim.port = std::atoi(text.substr(text.rfind(':') + 1).c_str());
    return sim;
  }
  std::vector<std::string> TlsFlags(const std::string& stem) {
    return {"--tls-cert", Cert(stem + ".pem"), "--tls-key", Cert(stem + ".key")};
  }

  // The configuration of agent `name`: collectors of the load group every second, batches every
  // second, a spool that closes its files after a second, heartbeat calls every second.
  void WriteConfig(const std::string& name, const std::string& ip, const std::string& tls) {
    fs::create_directories(dir_ / name);
    const std::string home = dir_ / name;
    AgentConfig(home)
        .Str("ip", ip)
        .Str("zk", zk_->ConnectString())
        .Str("plugin.dir", home + "/plugin/")
        .Str("heartbeat.ns", "/tls/heartbeat").Bool("heartbeat.enabled", true)
        .Int("heartbeat.interval", 1).Int("heartbeat.timeout", 3).Int("heartbeat.alive_interval", 1)
        .Str("transfer.ns", "/tls/transfer").Bool("transfer.enabled", true)
        .Int("transfer.timeout", 3).Str("transfer.token", kToken)
        .Int("interval.load", 1)
        .Int("package.frequency", 1)
        .Bool("resend.enabled", true).Int("resend.splittime", 1)
        .Set("tls", "{ " + tls + " }")
        .Write(dir_ / (name + "/cfg.tmp"));
    fs::rename(dir_ / (name + "/cfg.tmp"), dir_ / (name + "/cfg.json"));
  }
  std::string TlsJson(const std::string& ca, const std::string& client = "") {
    std::string s = Sprintf(R"("enabled": true, "ca_file": "%s", "server_name": "upstream.test")",
                            Cert(ca));
    if (!client.empty()) {
      s += Sprintf(R"(, "cert_file": "%s", "key_file": "%s")", Cert(client + ".pem"),
                   Cert(client + ".key"));
    }
    return s;
  }
  std::unique_ptr<ChildProcess> StartAgent(const std::string& name) {
    std::string d = dir_ / name;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(AGENT_BINARY_DIR) + "/bin/agent", "-c", d + "/cfg.json"},
        d + "/agent.out", d + "/agent.err",
        ChildProcess::Options{.cwd = d,
                              .env = {{"AGENT_HOST_ROOT", dir_ / "host"}, {"no_proxy", "127.0.0.1"}}});
  }
  std::string AgentLog(const std::string& name) { return ReadDirText(dir_ / (name + "/log")); }
  // An orderly stop: a stop signal before start-up has ended ends the agent by the signal, so
  // the stop waits for "start agent success" first; a loaded machine gets time to flush.
  void StopAgent(ChildProcess& agent, const std::string& name) {
    const std::string d = dir_ / name;
    EXPECT_TRUE(WaitUntil([&] {
      return ReadFileText(d + "/agent.out").find("[main] start agent success") != std::string::npos;
    }, 60s)) << ReadFileText(d + "/agent.err");
    EXPECT_EQ(agent.Kill(SIGTERM, 30s), 0)
        << "stdout:\n" << ReadFileText(d + "/agent.out") << "\nstderr:\n" << ReadFileText(d + "/agent.err")
        << "\nfatal.log:\n" << ReadFileText(d + "/log/fatal.log");
  }

  // Recorded requests of a simulator, optionally of one method and from one agent address.
  std::vector<std::string> Records(const Sim& sim, const std::string& method = "",
                                   const std::string& ip = "") {
    std::vector<std::string> out;
    for (std::string& line : SimCalls(ReadFileText(sim.record), method)) {
      if (ip.empty() || line.find("\"Ip\":\"" + ip + "\"") != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  // Timestamps of the samples of `metric` that arrived at sim.
  std::set<int64_t> SampleSeconds(const Sim& sim, const std::string& metric, const std::string& ip) {
    std::set<int64_t> out;
    JsonDoc p;
    for (const auto& line : Records(sim, "Update", ip)) {
      JsonView r = p.Parse(line);
      for (const auto& v : r["MetricValues"].items()) {
        if (v["Metric"].str() == metric) out.insert(int64_t(v["Timestamp"]));
      }
    }
    return out;
  }
  // A spool directory without data files (the progress files of a replay aside).
  bool SpoolEmpty(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / (name + "/resend"), ec)) {
      if (e.is_regular_file() && fs::file_size(e.path()) > 0) return false;
    }
    return true;
  }
  // An agent address whose heartbeat server on the ring over `endpoints` is `want`.
  std::string IpPicking(const std::set<std::string>& endpoints, const std::string& want) {
    HashRing ring(endpoints);
    for (int i = 1; i < 5000; ++i) {
      std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      auto got = ring.Get(ip);
      if (got && *got == want) return ip;
    }
    ADD_FAILURE() << "no address picks " << want;
    return "";
  }

  ZkTestServer* zk_ = nullptr;
  TempDir dir_;
};

TEST_F(AgentTlsTest, OnlyTheTrustedServiceGetsSamplesHeartbeatsAndHandsOutPlugins) {
  // Plugin scripts over https from a server whose certificate the configured CA signed.
  std::string marker = dir_ / "rogue-plugin-ran";
  std::map<std::string, std::string> scripts = {
      {"good.sh", "#!/bin/sh\necho '[{\"Value\":7,\"Tags\":\"k=v\"}]'\n"},
      {"rogue.sh", "#!/bin/sh\ntouch " + marker + "\necho '[]'\n"}};
  httplib::SSLServer https(Cert("server.pem").c_str(), Cert("server.key").c_str());
  https.Get("/s/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = scripts.find(req.matches[1]);
    if (it == scripts.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "text/plain");
  });
  int https_port = https.bind_to_any_port("127.0.0.1");
  ASSERT_GT(https_port, 0);
  std::thread https_thread([&] { https.listen_after_bind(); });
  struct StopHttps {
    httplib::SSLServer& s;
    std::thread& t;
    ~StopHttps() {
      while (!s.is_running()) std::this_thread::sleep_for(1ms);
      s.stop();
      t.join();
    }
  } stop_https{https, https_thread};
  auto item = [&](const std::string& script, const std::string& metric) {
    return Sprintf(R"({"MonitorItems":[{"Frequency":1,"ScriptName":"%s","ScriptMD5":"%s",)"
                   R"("MetricName":"%s","ReportType":0,"ScriptTimeout":5,)"
                   R"("DownloadDomainName":"https://127.0.0.1:%d/s/"}]})",
                   script, Md5Hex(scripts[script]), metric, https_port);
  };
  std::ofstream(dir_ / "items-good.json") << item("good.sh", "tls.good");
  std::ofstream(dir_ / "items-rogue.json") << item("rogue.sh", "tls.rogue");

  auto real_flags = TlsFlags("server");
  real_flags.push_back("--items");
  real_flags.push_back(dir_ / "items-good.json");
  Sim real = StartSim("real", real_flags);
  std::map<std::string, Sim> rogues;
  std::map<std::string, std::vector<std::string>> rogue_flags = {
      {"plain", {}}, {"other-ca", TlsFlags("rogue")}, {"other-name", TlsFlags("other-name")}};
  for (auto& [name, flags] : rogue_flags) {
    flags.push_back("--items");
    flags.push_back(dir_ / "items-rogue.json");
    rogues[name] = StartSim(name, flags);
  }
  std::set<std::string> endpoints = {real.Addr()};
  for (const auto& [name, sim] : rogues) endpoints.insert(sim.Addr());
  // Agent "a" has the trusted service as its heartbeat server; agent "b" an impostor.
  std::string ip_a = IpPicking(endpoints, real.Addr());
  std::string ip_b = IpPicking(endpoints, rogues["other-ca"].Addr());
  WriteConfig("a", ip_a, TlsJson("ca.pem"));
  WriteConfig("b", ip_b, TlsJson("ca.pem"));
  auto a = StartAgent("a");
  auto b = StartAgent("b");

  auto diag = [&] { return "agent a log:\n" + AgentLog("a") + "\nagent b log:\n" + AgentLog("b"); };
  // Plugin items, their samples, heartbeats and version reports reach the trusted service.
  ASSERT_TRUE(WaitUntil([&] {
    return !SampleSeconds(real, "tls.good", ip_a).empty() &&
           !Records(real, "HeartbeatAlive", ip_a).empty() &&
           !Records(real, "ReportVersion", ip_a).empty() &&
           !Records(real, "KernelLogConf", ip_a).empty();
  }, 60s)) << diag();
  // Agent b keeps failing at its impostor heartbeat server: logged once per address and reason.
  std::string b_line = "[grpc][tls] handshake with " + rogues["other-ca"].Addr() +
                       " failed: untrusted certificate";
  ASSERT_TRUE(WaitUntil([&] { return AgentLog("b").find(b_line) != std::string::npos; }, 30s)) << diag();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(CountOf(AgentLog("b"), b_line), 1u) << diag();
  EXPECT_GE(CountOf(AgentLog("b"), "[grpc][ReportVersion] failed"), 3u);

  // The impostors leave; the batches that went their way were spooled and now arrive.
  int64_t t_leave = time(nullptr);
  for (auto& [name, sim] : rogues) EXPECT_EQ(sim.proc->Kill(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SampleSeconds(real, "sys.host.loadavg1min", ip_a);
    return SpoolEmpty("a") && !s.empty() && *s.rbegin() > t_leave + 2;
  }, 150s)) << diag();  // the impostors' nodes go with their sessions; slow under sanitizers

  for (const auto& [name, sim] : rogues) {
    EXPECT_EQ(ReadFileText(sim.record), "") << name << " was called";
  }
  EXPECT_FALSE(fs::exists(marker)) << "an impostor's plugin ran";
  EXPECT_FALSE(fs::exists(dir_ / "b/plugin/rogue.sh"));
  // Every second of the load group's samples of agent a arrived (the group ticks every
  // second; a tick may land on the next second, so a single missing second is allowed).
  auto secs = SampleSeconds(real, "sys.host.loadavg1min", ip_a);
  ASSERT_GE(secs.size(), 5u);
  int64_t longest_gap = 0;
  for (auto it = std::next(secs.begin()); it != secs.end(); ++it) {
    longest_gap = std::max(longest_gap, *it - *std::prev(it));
  }
  EXPECT_LE(longest_gap, 2) << "samples lost";
  EXPECT_NE(AgentLog("a").find("[plugins][checkScript] script"), std::string::npos);
  std::printf("agent a: %zu seconds of load samples, longest gap %lld s; handshake failures logged: %zu\n",
              secs.size(), static_cast<long long>(longest_gap),
              CountOf(AgentLog("a") + AgentLog("b"), "[grpc][tls] handshake with"));
  StopAgent(*a, "a");
  StopAgent(*b, "b");
}

TEST_F(AgentTlsTest, ServiceRequiringClientCertificatesAcceptsOnlyAgentsWithOne) {
  auto flags = TlsFlags("server");
  flags.push_back("--tls-client-ca");
  flags.push_back(Cert("ca.pem"));
  Sim sim = StartSim("mtls", flags);
  WriteConfig("with", "10.0.9.1", TlsJson("ca.pem", "client"));
  WriteConfig("without", "10.0.9.2", TlsJson("ca.pem"));
  auto with = StartAgent("with");
  auto without = StartAgent("without");
  ASSERT_TRUE(WaitUntil([&] {
    return !Records(sim, "ReportVersion", "10.0.9.1").empty() &&
           !Records(sim, "HeartbeatAlive", "10.0.9.1").empty() &&
           !Records(sim, "Update", "10.0.9.1").empty();
  }, 60s)) << AgentLog("with");
  ASSERT_TRUE(WaitUntil([&] {
    return AgentLog("without").find("[grpc][tls] handshake with " + sim.Addr() + " failed") !=
           std::string::npos;
  }, 30s)) << AgentLog("without");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Records(sim, "", "10.0.9.2").empty());
  StopAgent(*with, "with");
  StopAgent(*without, "without");
}

TEST_F(AgentTlsTest, PlainTextServiceGetsNothingAndSpooledBatchesArriveOnceTheCaIsFixed) {
  // A plain-text service and a listener that keeps what a client sends first.
  Sim plain = StartSim("plain", {});
  FirstBytes wire;
  ASSERT_TRUE(zk_->Create("/tls/transfer/127.0.0.1:" + std::to_string(wire.port()),
                          EncodeNameNodeContent("127.0.0.1", static_cast<uint32_t>(wire.port()))));
  // The agent trusts the wrong CA at first.
  WriteConfig("e", "10.0.8.1", TlsJson("rogue-ca.pem"));
  auto agent = StartAgent("e");
  ASSERT_TRUE(WaitUntil([&] { return !SpoolEmpty("e") && !wire.Received().empty(); }, 150s))
      << AgentLog("e");
  for (const auto& bytes : wire.Received()) {
    ASSERT_GE(bytes.size(), 3u);
    // A TLS handshake record (content type 22, version 3.x) comes first; no token anywhere.
    EXPECT_EQ(bytes[0], '\x16');
    EXPECT_EQ(bytes[1], '\x03');
    EXPECT_EQ(bytes.find(kToken), std::string::npos);
  }
  EXPECT_NE(AgentLog("e").find("failed: no TLS at the address"), std::string::npos) << AgentLog("e");

  // The plain-text service and the listener go, a TLS service comes: still the wrong CA.
  EXPECT_EQ(plain.proc->Kill(SIGTERM), 0);
  ASSERT_TRUE(zk_->DeleteRecursive("/tls/transfer/127.0.0.1:" + std::to_string(wire.port())));
  Sim tls = StartSim("tls", TlsFlags("server"));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(Records(tls).empty());
  EXPECT_EQ(ReadFileText(plain.record), "") << "the plain-text service was called";

  // The right CA by a reload: the new files take effect for new connections and the spooled
  // batches arrive, the oldest from before the reload.
  int64_t t_fix = time(nullptr);
  WriteConfig("e", "10.0.8.1", TlsJson("ca.pem"));
  ASSERT_EQ(::kill(agent->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SampleSeconds(tls, "sys.host.loadavg1min", "10.0.8.1");
    return SpoolEmpty("e") && !s.empty() && *s.begin() < t_fix - 3 && *s.rbegin() > t_fix;
  }, 150s)) << AgentLog("e");
  for (const auto& r : Records(tls, "Update")) EXPECT_NE(r.find(R"("TokenPresent":true)"), std::string::npos);
  EXPECT_FALSE(Records(tls, "HeartbeatAlive", "10.0.8.1").empty());
  StopAgent(*agent, "e");
}

}  // namespace
