// The ZooKeeper access layer against a real ZooKeeper server on loopback.
#include "utils/zookeeper/zk_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.h"
#include "tests/support/zk_server.h"

namespace {

using namespace std::chrono_literals;

ZkTestServer* Server() {
  auto s = ZkTestServer::Shared();
  if (!s) ADD_FAILURE() << "zookeeper test server: " << s.error().text;
  return s ? *s : nullptr;
}

// Short pauses so that failing connections end in well under a second.
ZkOptions FastOptions() {
  ZkOptions o;
  o.pass_pause = 100ms;
  o.connecting_pause = 50ms;
  return o;
}

class ZkConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZkOptions(FastOptions());
    server_ = Server();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { SetZkOptions(ZkOptions{}); }
  ZkTestServer* server_ = nullptr;
};

TEST(ZkStateNameTest, NamesOfEveryState) {
  const struct {
    ZkState s;
    const char* want;
  } kCases[] = {
      {ZkState::kUnknown, "StateUnknown"},
      {ZkState::kDisconnected, "StateDisconnected"},
      {ZkState::kConnecting, "StateConnecting"},
      {ZkState::kAuthFailed, "StateAuthFailed"},
      {ZkState::kConnectedReadOnly, "StateConnectedReadOnly"},
      {ZkState::kSaslAuthenticated, "StateSaslAuthenticated"},
      {ZkState::kExpired, "StateExpired"},
      {ZkState::kConnected, "StateConnected"},
      {ZkState::kHasSession, "StateHasSession"},
      {static_cast<ZkState>(42), "unknown state"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ZkStateName(c.s), c.want);
}

TEST(ZkAddressTest, BareHostGetsDefaultPort) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"10.0.0.1", "10.0.0.1:2181"},
      {"10.0.0.1:2182", "10.0.0.1:2182"},
      {"zk1.example", "zk1.example:2181"},
      {"[::1]", "[::1]:2181"},
      {"[::1]:2000", "[::1]:2000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ZkAddressWithPort(c.in), c.want) << c.in;
}

TEST_F(ZkConnTest, EmptyConnectionStringIsAnError) {
  auto c = GetZkInstance("");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "connection string is empty");
}

TEST_F(ZkConnTest, MalformedAddressFailsAtOnce) {
  auto c = initZkConn("127.0.0.1:notaport");
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().text.empty());
  EXPECT_EQ(ZkConnPoolEntry("127.0.0.1:notaport"), nullptr);
}

TEST_F(ZkConnTest, SharedHandleReadsChildrenAndData) {
  ASSERT_TRUE(server_->DeleteRecursive("/zkconn"));
  ASSERT_TRUE(server_->Create("/zkconn/a", "alpha"));
  ASSERT_TRUE(server_->Create("/zkconn/b", ""));

  auto c1 = GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(c1) << c1.error().text;
  auto c2 = GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(c2);
  EXPECT_EQ(c1->get(), c2->get());
  EXPECT_EQ(ZkConnPoolEntry(server_->ConnectString()).get(), c1->get());
  auto cs = getConnstrByConn(c1->get());
  ASSERT_TRUE(cs);
  EXPECT_EQ(*cs, server_->ConnectString());

  ZkConn& conn = **c1;
  auto kids = conn.ListChildren("/zkconn");
  ASSERT_TRUE(kids) << kids.error().text;
  std::sort(kids->begin(), kids->end());
  EXPECT_EQ(*kids, (std::vector<std::string>{"a", "b"}));
  auto data = conn.GetNode("/zkconn/a");
  ASSERT_TRUE(data) << data.error().text;
  EXPECT_EQ(*data, "alpha");
  auto empty = conn.GetNode("/zkconn/b");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto timed = conn.ListChildrenWithTimeout("/zkconn", 10s);
  ASSERT_TRUE(timed) << timed.error().text;
  EXPECT_EQ(timed->size(), 2u);
  auto timed_data = conn.GetNodeWithTimeout("/zkconn/a", 10s);
  ASSERT_TRUE(timed_data);
  EXPECT_EQ(*timed_data, "alpha");

  // Errors of the server come back unchanged; an empty path is refused before any request.
  auto missing = conn.GetNode("/zkconn/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
  EXPECT_EQ(conn.ListChildrenWithTimeout("/zkconn/none", 10s).error().code, Errc::kNotFound);
  EXPECT_EQ(conn.ListChildren("").error().text, "Invalid Path");
  EXPECT_EQ(conn.GetNode("").error().text, "Invalid Path");
  EXPECT_EQ(conn.GetNodeWithTimeout("", 1s).error().text, "Invalid Path");
  EXPECT_EQ(conn.ListChildrenWithTimeout("", 1s).error().text, "Invalid Path");

  // A handle that is not pooled has no connection string.
  EXPECT_EQ(getConnstrByConn(nullptr).error().text, "get connstr fail, conn is Invalid");
}

TEST_F(ZkConnTest, ChildWatchDeliversOneEventOnChange) {
  ASSERT_TRUE(server_->DeleteRecursive("/zkwatch"));
  ASSERT_TRUE(server_->Create("/zkwatch/a", ""));
  auto c = GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(c);
  auto r = (*c)->ChildrenW("/zkwatch");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->first, std::vector<std::string>{"a"});
  ASSERT_TRUE(server_->Create("/zkwatch/b", ""));
  std::stop_source stop;
  std::jthread guard([&] {
    // Never hang the test binary on a lost event.
    for (int i = 0; i < 600 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto ev = r->second->Wait(stop.get_token());
  stop.request_stop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZkEventType::kNodeChildrenChanged);
  EXPECT_EQ(ev->path, "/zkwatch");
  EXPECT_EQ(ZkEventString(*ev),
            "{Type:EventNodeChildrenChanged State:StateHasSession Path:/zkwatch Err:<nil>}");
}

// Every address refuses: the pass fails, nothing is pooled, and the next call tries again.
TEST_F(ZkConnTest, RefusingAddressesFailAndAreNotPooled) {
  for (int n : {1, 2, 3}) {
    std::string connstr, list = "[";
    for (int i = 0; i < n; ++i) {
      std::string addr = "127.0.0.1:" + std::to_string(ZkTestServer::FreePort());
      connstr += (i ? "," : "") + addr;
      list += (i ? " " : "") + addr;
    }
    list += "]";
    SCOPED_TRACE(connstr);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto c = GetZkInstance(connstr);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text, "connect zk server[\"" + list + "\"] failed");
      EXPECT_EQ(ZkConnPoolEntry(connstr), nullptr);
    }
  }
}

TEST_F(ZkConnTest, StillConnectingAtTheLastConnectingEventTimesOut) {
  ZkOptions o = FastOptions();
  o.max_connecting_events = 1;  // the very first event is already the last one allowed
  SetZkOptions(o);
  std::string connstr = server_->ConnectString() + ",127.0.0.1:" +
                        std::to_string(server_->port()) + ",127.0.0.1:" +
                        std::to_string(server_->port());
  auto c = initZkConn(connstr);
  ASSERT_FALSE(c);
  std::string list = "[" + server_->ConnectString() + " " + server_->ConnectString() + " " +
                     server_->ConnectString() + "]";
  EXPECT_EQ(c.error().text, "connect zk server[\"" + list + "\"] timeout 10s");
  EXPECT_EQ(ZkConnPoolEntry(connstr), nullptr);
}

// A TCP relay in front of the server that can cut the path (a network partition): while cut,
// open connections are closed and new ones are accepted and closed at once, so the server hears
// nothing from its client and expires the session, deterministically.
class CuttableRelay {
 public:
  explicit CuttableRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 64) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  ~CuttableRelay() {
    acceptor_.request_stop();
    acceptor_.join();
    Cut();
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lk(mu_);
      pumps.swap(pumps_);
    }
    pumps.clear();  // joins (a pump takes mu_ as it ends)
    ::close(listen_fd_);
  }
  std::string ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }
  void Cut() {
    std::lock_guard lk(mu_);
    cut_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void Restore() {
    std::lock_guard lk(mu_);
    cut_ = false;
  }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int in = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      std::lock_guard lk(mu_);
      int out = cut_ ? -1 : Dial();
      if (out < 0) {
        ::close(in);
        continue;
      }
      open_.insert(in);
      open_.insert(out);
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  int Dial() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Copies both ways until either side closes (or the path is cut).
  void Pump(int a, int b) {
    char buf[16384];
    for (bool open = true; open;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    std::lock_guard lk(mu_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool cut_ = false;               // guarded by mu_
  std::set<int> open_;             // guarded by mu_
  std::vector<std::jthread> pumps_;  // guarded by mu_
  std::jthread acceptor_;
};

// Waits for the one event of a watch, at most limit.
std::optional<ZkEvent> WaitWatch(ZkWatch& w, std::chrono::seconds limit) {
  std::stop_source stop;
  std::jthread guard([&stop, limit](std::stop_token st) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!st.stop_requested() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  return w.Wait(stop.get_token());
}

// The server goes away for ten seconds and comes back on the same port with its data. The
// session is kept through it: same handle, same session id, and a watch set before the
// outage fires for a change made after it. While the server is away, time-limited reads end
// with their time-out error.
TEST_F(ZkConnTest, ServerRestartKeepsTheSessionAndItsWatches) {
  ASSERT_TRUE(server_->DeleteRecursive("/zkrestart"));
  ASSERT_TRUE(server_->Create("/zkrestart/x", "1"));
  // Two addresses: the even-count case the layer pads.
  std::string cs = server_->ConnectString() + "," + server_->ConnectString();
  auto c = GetZkInstance(cs);
  ASSERT_TRUE(c) << c.error().text;
  ZkConnPtr conn = *c;
  ASSERT_TRUE(WaitUntil([&] { return conn->State() == ZkState::kHasSession; }));
  const int64_t id = conn->SessionId();
  ASSERT_NE(id, 0);
  auto watched = conn->ChildrenW("/zkrestart");
  ASSERT_TRUE(watched) << watched.error().text;

  server_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return conn->State() == ZkState::kConnecting; }, 60s))
      << ZkStateName(conn->State());
  for (auto limit : {200ms, 500ms}) {
    auto kids = conn->ListChildrenWithTimeout("/zkrestart", limit);
    ASSERT_FALSE(kids);
    EXPECT_EQ(kids.error().text, "ZK ListChildren timeout");
    EXPECT_EQ(kids.error().code, Errc::kTimeout);
    auto data = conn->GetNodeWithTimeout("/zkrestart/x", limit);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text, "ZK GetNode timeout");
  }
  // Ten seconds away (a restart or a leader election), many failed passes over the addresses:
  // the session is still the pooled one.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(conn->State(), ZkState::kConnecting);
  EXPECT_EQ(ZkConnPoolEntry(cs).get(), conn.get());

  ASSERT_TRUE(server_->Restart());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return conn->State() == ZkState::kHasSession; }, 60s))
      << ZkStateName(conn->State());
  std::printf("session back %lld ms after the server\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - back)
                                         .count()));
  EXPECT_EQ(conn->SessionId(), id);
  auto again = GetZkInstance(cs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), conn.get());
  auto late = conn->GetNode("/zkrestart/x");
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(*late, "1");

  ASSERT_TRUE(server_->Create("/zkrestart/y", "2"));
  auto ev = WaitWatch(*watched->second, 60s);
  ASSERT_TRUE(ev.has_value()) << "the watch set before the outage never fired";
  EXPECT_EQ(ev->type, ZkEventType::kNodeChildrenChanged);
  EXPECT_EQ(ev->path, "/zkrestart");
}

// A session the server expired (here: the path to the server was cut for longer than the
// session time-out) ends its watches and is replaced once, however many tasks ask for it at
// the same moment; the replaced one is closed.
TEST_F(ZkConnTest, ExpiredSessionIsReplacedByOneNewSession) {
  ZkOptions o = FastOptions();
  o.session_timeout = 4s;  // the least the server grants (twice its 2 s tick)
  SetZkOptions(o);
  ASSERT_TRUE(server_->DeleteRecursive("/zkexpire"));
  ASSERT_TRUE(server_->Create("/zkexpire/a", ""));
  CuttableRelay relay(server_->port());
  std::string cs = relay.ConnectString();

  // Tasks finding no session at once share one opening.
  std::vector<ZkConnPtr> got(6);
  {
    std::vector<std::jthread> tasks;
    for (auto& g : got) {
      tasks.emplace_back([&g, cs] {
        auto c = GetZkInstance(cs);
        if (c) g = *c;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  ZkConnPtr old = got[0];
  ASSERT_TRUE(WaitUntil([&] { return old->State() == ZkState::kHasSession; }));
  const int64_t old_id = old->SessionId();
  auto watched = old->ChildrenW("/zkexpire");
  ASSERT_TRUE(watched) << watched.error().text;

  relay.Cut();
  std::this_thread::sleep_for(9s);  // > session time-out + the server's expiry tick
  relay.Restore();
  ASSERT_TRUE(WaitUntil([&] { return old->State() == ZkState::kExpired; }, 60s))
      << ZkStateName(old->State());
  auto ev = WaitWatch(*watched->second, 10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, ZkEventType::kNotWatching);

  std::fill(got.begin(), got.end(), nullptr);
  {
    std::vector<std::jthread> tasks;
    for (auto& g : got) {
      tasks.emplace_back([&g, cs] {
        auto c = GetZkInstance(cs);
        if (c) g = *c;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_NE(got[0].get(), old.get());
  EXPECT_EQ(old->State(), ZkState::kDisconnected);  // closed
  ASSERT_TRUE(WaitUntil([&] { return got[0]->State() == ZkState::kHasSession; }));
  EXPECT_NE(got[0]->SessionId(), old_id);
  // A read through the old handle goes to the new session.
  auto kids = old->ListChildren("/zkexpire");
  ASSERT_FALSE(kids);  // the old handle is no longer pooled
  EXPECT_EQ(kids.error().text, "get connstr fail, conn is Invalid");
  auto fresh = got[0]->ListChildren("/zkexpire");
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(*fresh, std::vector<std::string>{"a"});
}

}  // namespace
