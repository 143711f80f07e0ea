// The transfer client against the upstream simulator over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "grpc/pool.h"
#include "grpc/stats.h"
#include "grpc/transfer.h"
#include "grpc/transfer_wire.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "upstream_sim.h"

namespace {

// The same canonical version 4 UUID form that the session id test checks.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// EXPECT rather than ASSERT reports a failed start, since ASSERT cannot be used in a function that
// returns a value; the simulator is returned either way.
std::unique_ptr<UpstreamSim> StartSim(UpstreamSimOptions o = {}) {
  auto sim = std::make_unique<UpstreamSim>(o);
  auto st = sim->Start();
  EXPECT_TRUE(st.ok()) << st.error().text;
  return sim;
}

// Every field is set to a non-default value apart from the metric name and value chosen by the
// caller, so a record shows whether each field arrived.
MetricValue Sample(const std::string& metric, double v) {
  MetricValue m;
  m.Metric = metric;
  m.Endpoint = "10.1.2.3";
  m.Tags = "core=0,mode=user";
  m.Value = v;
  m.Timestamp = 1700000000;
  m.MetricType = "gauge";
  m.Frequency = 60;
  return m;
}

// Values run 0.5, 1.5, 2.5 and so on, so no sample has value 0, which would be left off the wire
// and missing from the record.
std::vector<MetricValue> Batch(int n) {
  std::vector<MetricValue> b;
  for (int i = 0; i < n; ++i) b.push_back(Sample("m" + std::to_string(i), i + 0.5));
  return b;
}

JsonView ParseLine(JsonDoc& p, const std::string& line) { return p.Parse(line); }

class TransferTest : public ::testing::Test {
 protected:
  // Both service names point at the one simulator; the default config has no transfer.addr, so
  // addresses come from the name records.
  void SetUp() override {
    sim_ = StartSim();
    SetEndpoints("transferns", {sim_->Address()});
    SetEndpoints("transfergray", {sim_->Address()});
    InstallConfig(cfg_);
  }
  // Every pooled connection is closed after each test, so connection counts and the pool contents
  // in the next test start from empty.
  void TearDown() override {
    GGrpcCache().ClearConn([] {
      std::vector<std::string> all;
      for (const auto& [a, n] : GGrpcCache().GetConnNums()) all.push_back(a);
      return all;
    }());
  }
  TestConfig cfg_;
  std::unique_ptr<UpstreamSim> sim_;
};

// The success counter is read first, so the check at the end counts only the two samples of this
// call.
TEST_F(TransferTest, UpdateDeliversEveryField) {
  int64_t before = TransferSuccessNum.load();
  ASSERT_TRUE(Update({Sample("cpu.idle", 97.5), Sample("cpu.zero", 0)}, 0).ok());
  auto recs = sim_->Records("Update");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(sim_->LastToken(), "tok1234567");
  JsonDoc p;
  auto r = ParseLine(p, recs[0]);
  EXPECT_EQ(std::string_view(r["Ip"]), "10.1.2.3");
  EXPECT_TRUE(std::regex_match(std::string(std::string_view(r["SessionId"])), kUuid));
  EXPECT_TRUE(bool(r["TokenPresent"]));
  auto mv = r["MetricValues"];
  ASSERT_EQ(mv.size(), 2u);
  auto first = mv.at(0);
  EXPECT_EQ(std::string_view(first["Metric"]), "cpu.idle");
  EXPECT_EQ(std::string_view(first["Endpoint"]), "10.1.2.3");
  EXPECT_EQ(std::string_view(first["Tags"]), "core=0,mode=user");
  EXPECT_EQ(double(first["Value"]), 97.5);
  EXPECT_EQ(int64_t(first["Timestamp"]), 1700000000);
  EXPECT_EQ(std::string_view(first["MetricType"]), "gauge");
  EXPECT_EQ(int64_t(first["Frequency"]), 60);
  // The second sample has value 0, which proto3 leaves off the wire, so the simulator's record has
  // no Value for it.
  EXPECT_TRUE(mv.at(1)["Value"].error());  // zero is not written
  EXPECT_EQ(TransferSuccessNum.load() - before, 2);

  // Every request has its own session id; a second call reuses the pooled connection.
  int64_t created = TransferCreateGrpcConnections.load();
  ASSERT_TRUE(Update(Batch(1), 1).ok());
  // An unchanged creation counter means the second Update reused the connection the first one
  // pooled.
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created);
  recs = sim_->Records("Update");
  ASSERT_EQ(recs.size(), 2u);
  // A second document is used so that both parsed lines are held at once in one comparison.
  JsonDoc p2;
  EXPECT_NE(std::string_view(ParseLine(p, recs[0])["SessionId"]),
            std::string_view(ParseLine(p2, recs[1])["SessionId"]));
  // Two calls to one address leave exactly one pooled connection there.
  EXPECT_EQ(GGrpcCache().GetConnNums(), (std::map<std::string, int>{{sim_->Address(), 1}}));
  // The exported connection gauge must agree with the internal creation counter.
  EXPECT_EQ(TransferConnCreateNums().Find({"TransferCreate"})->Get(),
            static_cast<double>(TransferCreateGrpcConnections.load()));
}

TEST_F(TransferTest, EmptyUpdateSendsNothingButEmptyGrayUpdateCalls) {
  // An Update with no samples returns success without sending anything.
  EXPECT_TRUE(Update({}, 0).ok());
  EXPECT_TRUE(sim_->Records().empty());
  // UpdateGary with no samples still makes the call: its record has no MetricValues but carries
  // the token.
  EXPECT_TRUE(UpdateGary({}).ok());
  auto recs = sim_->Records("Update");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].find("MetricValues"), std::string::npos);
  EXPECT_NE(recs[0].find(R"("TokenPresent":true)"), std::string::npos);
}

// After one good call the address is pooled; a failed call must remove it so that the next call
// dials again.
TEST_F(TransferTest, FailedUpdatePurgesTheAddress) {
  ASSERT_TRUE(Update(Batch(1), 0).ok());
  ASSERT_EQ(GGrpcCache().GetConnNums().count(sim_->Address()), 1u);
  sim_->SetFailing(true);
  auto st = Update(Batch(1), 0);
  ASSERT_FALSE(st.ok());
  // The gRPC status text is passed through in the error, so an unavailable service shows as
  // "Unavailable".
  EXPECT_NE(st.error().text.find("Unavailable"), std::string::npos) << st.error().text;
  EXPECT_EQ(GGrpcCache().GetConnNums().count(sim_->Address()), 0u);
}

TEST_F(TransferTest, AddressSources) {
  // transfer.addr wins over the name service; the gray service always comes from it.
  auto other = StartSim();
  // A second simulator set as transfer.addr while the name records for transferns are emptied
  // shows that the configured address is used and the name service is not needed.
  cfg_.transfer_addr = other->Address();
  InstallConfig(cfg_);
  SetEndpoints("transferns", {});
  ASSERT_TRUE(Update(Batch(1), 0).ok());
  EXPECT_EQ(other->Records("Update").size(), 1u);
  // The name-service simulator got nothing from Update, yet UpdateGary still reaches it through
  // transfergray.
  EXPECT_TRUE(sim_->Records().empty());
  ASSERT_TRUE(UpdateGary(Batch(1)).ok());
  EXPECT_EQ(sim_->Records("Update").size(), 1u);

  // With no transfer.addr and no transferns records there is no address, and the lookup error is
  // returned.
  cfg_.transfer_addr = "";
  InstallConfig(cfg_);
  auto st = Update(Batch(1), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "get transfer addr from zk failed");
  // StringUpdate with no values still reports the address failure.
  EXPECT_EQ(StringUpdate({}).error().text, "get transfer addr from zk failed");
  // Emptying the gray records gives UpdateGary its own lookup error.
  SetEndpoints("transfergray", {});
  EXPECT_EQ(UpdateGary(Batch(1)).error().text, "get UpdateGary addr from zk failed");
}

TEST_F(TransferTest, StringUpdate) {
  StringMetricValue v{"proc.state", "10.1.2.3", "name=x", "running", 1700000001};
  ASSERT_TRUE(StringUpdate({v}).ok());
  auto recs = sim_->Records("StringUpdate");
  ASSERT_EQ(recs.size(), 1u);
  JsonDoc p;
  auto r = ParseLine(p, recs[0]);
  auto m = r["MetricValues"].at(0);
  EXPECT_EQ(std::string_view(m["Value"]), "running");
  EXPECT_EQ(int64_t(m["Timestamp"]), 1700000001);
  EXPECT_EQ(std::string_view(r["Ip"]), "10.1.2.3");
  EXPECT_EQ(sim_->LastToken(), "tok1234567");
}

// A transfer timeout of 0 makes the call fail at once with a time-out code instead of reaching the
// service.
TEST_F(TransferTest, ZeroTimeoutFailsAtOnce) {
  cfg_.transfer_timeout = 0;
  InstallConfig(cfg_);
  auto st = Update(Batch(1), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, Errc::kTimeout) << st.error().text;
}

// A fixed session id lets the log test find this request's line; the token comes from the caller
// so the test can check that it is not logged.
TransferRequest ThreeSamples(const std::string& token) {
  TransferRequest req;
  req.SessionId = "client-session";
  req.MetricValues = Batch(3);
  req.Token = token;
  return req;
}

// Request lines in the agent log show the batch as JSON and never a token.
TEST_F(TransferTest, RequestLogLinesCarryNoToken) {
  TempDir logdir;
  // The logger is opened at DEBUG in a temporary directory so the request lines land in a file
  // this test can read.
  ASSERT_TRUE(TryInitLogger(logdir.path(), "agent", ".log", 50, "DEBUG").ok());
  ASSERT_TRUE(Update({Sample("cpu.idle", 97.5)}, 0).ok());
  // ThirdPartUpload sends a batch already in wire form, with the caller's own session id and
  // token.
  auto req = EncodeBatch(ThreeSamples("caller-tok"));
  EXPECT_TRUE(ThirdPartUpload(req, 0).status.ok());
  // Logs are flushed before the file is read, so lines still buffered are not missed.
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(2)));
  std::string log = ReadFileText(LoggerCurrentFile());
  EXPECT_NE(log.find(R"(request to transfer: )"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("MetricValues":[{"Metric":"cpu.idle","Endpoint":)"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("SessionId":"client-session")"), std::string::npos) << log;
  // Neither the configured token nor the caller's token may appear anywhere in the log.
  EXPECT_EQ(log.find("tok1234567"), std::string::npos);
  EXPECT_EQ(log.find("caller-tok"), std::string::npos);
}

// The request line of a relayed batch stays short whatever the batch holds: texts cut, and the
// samples past about 64 KiB told by their count.
TEST_F(TransferTest, RelayedBatchLogLineIsBounded) {
  // The batch holds one sample with a tag of more than 1 MiB and 5000 ordinary ones, 5001 samples
  // in all.
  TempDir logdir;
  ASSERT_TRUE(TryInitLogger(logdir.path(), "agent", ".log", 50, "DEBUG").ok());
  TransferRequest big;
  big.SessionId = "big-session";
  big.Token = "caller-tok";
  MetricValue huge = Sample("app.huge", 1);
  huge.Tags = "k=" + std::string(1 << 20, 'v');
  big.MetricValues.push_back(huge);
  for (const auto& m : Batch(5000)) big.MetricValues.push_back(m);
  auto req = EncodeBatch(big);
  EXPECT_TRUE(ThirdPartUpload(req, 0).status.ok());
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(2)));
  std::string log = ReadFileText(LoggerCurrentFile());
  // The request line is cut out of the log from this prefix up to its line feed.
  size_t at = log.find("[grpc][ThirdPartUpdate] request to transfer: ");
  ASSERT_NE(at, std::string::npos);
  std::string line = log.substr(at, log.find('\n', at) - at);
  // 80u << 10 is 81920 bytes, a bound on the line however large the batch.
  EXPECT_LT(line.size(), 80u << 10) << line.size();
  // The huge tag is cut, but its start is still in the line.
  EXPECT_NE(line.find(R"("Tags":"k=vvv)"), std::string::npos);
  EXPECT_NE(line.find(R"("MetricValues":[{"Metric":"app.huge")"), std::string::npos);
  // Past the bound the remaining samples are not written out; the line ends with the count of
  // every sample in the batch.
  EXPECT_TRUE(line.ends_with("...(5001 samples)")) << line.substr(line.size() - 100);
  // The service got every sample whole.
  auto recs = sim_->Records("Update");
  ASSERT_FALSE(recs.empty());
  // Logging cut nothing from the request itself: the service's record still holds the full 1 MiB
  // tag.
  EXPECT_NE(recs.back().find(std::string(1 << 20, 'v')), std::string::npos);
}

// A one-shot stand-in for an HTTP proxy: accepts one connection and keeps its first line.
class FakeProxy {
 public:
  // Binding loopback with port 0 lets the system choose a free port, which getsockname then reads
  // back.
  FakeProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves only one connection: it stores what the first read returns and closes, so
    // a CONNECT request is recorded and then refused.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      // One read of at most 255 bytes is enough for the first line of a CONNECT request.
      ssize_t n = ::read(c, buf, sizeof buf - 1);
      if (n > 0) {
        std::lock_guard lock(mu_);
        first_.assign(buf, static_cast<size_t>(n));
      }
      ::close(c);  // the tunnel is refused
    });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes a thread still waiting in accept return, so this join does not
    // block when no client ever came.
    thread_.join();
  }
  int port() const { return port_; }
  // The field is read under the mutex because the proxy thread writes it.
  std::string first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string first_;
};

// Pooled connections must ignore http_proxy, while the per-call connection used by UpdateGary
// follows it.
TEST_F(TransferTest, ProxyOnlyForPerCallConnections) {
  FakeProxy proxy;
  setenv("http_proxy", Sprintf("http://127.0.0.1:%d", proxy.port()).c_str(), 1);
  // Pooled: straight to the service.
  EXPECT_TRUE(Update(Batch(1), 0).ok());
  EXPECT_EQ(sim_->Records("Update").size(), 1u);
  // Per call: through the proxy, which refuses the tunnel.
  auto st = UpdateGary(Batch(1));
  // The variable is removed at once, so later calls and tests are not routed through the proxy.
  unsetenv("http_proxy");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(sim_->Records("Update").size(), 1u);
  // The proxy thread stores the request on its own, so the test polls until it appears.
  EXPECT_TRUE(WaitUntil([&] { return !proxy.first().empty(); }));
  // rfind at position 0 checks that the first line starts with a CONNECT to the simulator's
  // address.
  EXPECT_EQ(proxy.first().rfind("CONNECT " + sim_->Address(), 0), 0u) << proxy.first();
  // Without the proxy the per-call connection reaches the service again.
  EXPECT_TRUE(UpdateGary(Batch(1)).ok());
}

// The service stops, two Updates fail, and a new simulator on the same port must be reached again
// without restarting the client.
TEST_F(TransferTest, RecoversAfterAnOutage) {
  ASSERT_TRUE(Update(Batch(1), 0).ok());
  // The port is saved so that the new simulator listens at the address already in the name
  // records.
  int port = sim_->port();
  sim_->Stop();
  EXPECT_FALSE(Update(Batch(1), 0).ok());
  EXPECT_FALSE(Update(Batch(1), 0).ok());
  UpstreamSimOptions o;
  o.port = port;
  auto back = StartSim(o);
  auto t0 = std::chrono::steady_clock::now();
  // Update is retried until one succeeds; the time taken is printed, and no bound on it is
  // checked.
  EXPECT_TRUE(WaitUntil([] { return Update(Batch(1), 0).ok(); }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  std::printf("transfer recovered %lld ms after the service came back\n",
              static_cast<long long>(ms));
}

}  // namespace
