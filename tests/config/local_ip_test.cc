/*
 * Tests how the local address is found. isPriviteIP and checkAddr classify address strings, and
 * getSSHAddr reads ListenAddress lines from sshd_config under a temporary root. ResolveLocalIp
 * tries the ZooKeeper elements in turn, and InitLocalIp returns failure as a Status. Loopback
 * sockets provide one port with a listener and one with none, and HostPaths::FromRoot points the
 * file lookups at a temporary directory. InitLocalIp reads the process-wide agent host and
 * Config() set in its test, which then installs an empty config again.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"

#include "support/temp_dir.h"

TEST(IsPriviteIP, Ranges) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.5", true},       {"172.15.0.1", false}, {"172.32.0.1", false}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.1.1", true}, {"8.8.8.8", false},    {"127.0.0.1", false},
      {"169.254.1.1", false},   {"::ffff:10.0.0.1", true}, {"fd00::1", false}, {"::1", false},
  };
  // Only the IPv4 private ranges count, including the IPv4-mapped IPv6 form. 172.16–172.31 is
  // checked just outside on both sides. Loopback, link-local, fd00::1 and ::1 all give false.
  for (const auto& c : cases) EXPECT_EQ(isPriviteIP(c.ip), c.want) << c.ip;
}

TEST(CheckAddr, RejectsUnspecifiedPortsAndNames) {
  EXPECT_TRUE(checkAddr("10.0.0.5"));
  // An empty string, an unspecified address, a port suffix, a host name or a public address are
  // all refused.
  for (const char* s : {"", "0.0.0.0", "::", "10.0.0.5:22", "host", "8.8.8.8"}) EXPECT_FALSE(checkAddr(s)) << s;
}

TEST(GetSSHAddr, FirstQualifyingListenAddress) {
  // Keyword and address must be separated by exactly one space, so two spaces or a tab give no
  // match. Leading and trailing blanks and \r are trimmed. Lines that fail checkAddr are skipped,
  // and the first one that passes wins.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"ListenAddress 10.0.0.5\n", "10.0.0.5"},
      {"  ListenAddress 10.0.0.5  \r\n", "10.0.0.5"},
      {"ListenAddress 0.0.0.0\n", ""},
      {"ListenAddress 10.0.0.5:22\n", ""},
      {"ListenAddress 8.8.8.8\n", ""},
      {"ListenAddress  10.0.0.5\n", ""},
      {"ListenAddress\t10.0.0.5\n", ""},
      {"Port 22\nListenAddress 8.8.8.8\nListenAddress 192.168.0.2\nListenAddress 10.0.0.1\n", "192.168.0.2"},
  };
  for (const auto& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root / "etc/ssh");
    std::ofstream(root / "etc/ssh/sshd_config") << c.content;
    auto [addr, found] = getSSHAddr(HostPaths::FromRoot(root.path()));
    // found must be false exactly when no address is expected.
    EXPECT_EQ(found, !c.want.empty()) << c.content;
    EXPECT_EQ(addr, c.want) << c.content;
  }
}

TEST(ResolveLocalIp, FallsThroughToTheNextZooKeeperElement) {
  TempDir root;  // no sshd_config: resolution goes on with the zk list
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is 0 from the zero initialization, so bind picks a free port, and getsockname reads
  // it back.
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  // A port where nothing listens, then the listener.
  int dead = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in d = a;
  // Binding to port 0 gets another free port. Closing the socket without listen leaves nothing
  // listening there.
  d.sin_port = 0;
  ::bind(dead, reinterpret_cast<sockaddr*>(&d), sizeof d);
  len = sizeof d;
  ::getsockname(dead, reinterpret_cast<sockaddr*>(&d), &len);
  int dead_port = ntohs(d.sin_port);
  ::close(dead);

  LocalIpOptions opt;
  opt.attempts = 2;
  opt.pause = std::chrono::milliseconds(1);
  opt.connect_timeout = std::chrono::milliseconds(500);
  // The dead port comes first, so the resolver must move on to the second element.
  std::string zk = "127.0.0.1:" + std::to_string(dead_port) + ",127.0.0.1:" + std::to_string(port);
  auto ip = ResolveLocalIp(zk, true, HostPaths::FromRoot(root.path()), opt);
  ASSERT_TRUE(ip.ok());
  // The answer is the loopback address the listener is bound to.
  EXPECT_EQ(*ip, "127.0.0.1");

  // With only the dead port, every attempt fails and an error is returned.
  auto none = ResolveLocalIp("127.0.0.1:" + std::to_string(dead_port), true, HostPaths::FromRoot(root.path()), opt);
  EXPECT_FALSE(none.ok());
  ::close(srv);
}

TEST(InitLocalIp, FailureIsReturnedNotAnExit) {
  // The re-check runs on a task thread: a failure comes back to it instead of ending the
  // process under the other tasks.
  TempDir root;  // no sshd_config
  SetAgentHost(HostPaths::FromRoot(root.path()));
  int dead = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(dead, reinterpret_cast<sockaddr*>(&d), sizeof d);
  socklen_t len = sizeof d;
  ::getsockname(dead, reinterpret_cast<sockaddr*>(&d), &len);
  ::close(dead);
  auto cfg = std::make_shared<GlobalConfig>();
  // zk names a port with no listener, so resolution fails, while ip holds the address already in
  // use.
  cfg->zk.Set("127.0.0.1:" + std::to_string(ntohs(d.sin_port)));
  cfg->ip.Set("10.1.1.1");
  SetConfig(cfg);
  LocalIpOptions opt;
  opt.attempts = 1;
  opt.pause = std::chrono::milliseconds(1);
  opt.connect_timeout = std::chrono::milliseconds(500);
  Status st;
  // Runs on its own thread, as a task would, and the failure comes back in st.
  std::thread task([&] { st = InitLocalIp(false, opt); });
  task.join();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Config()->ip.Get(), "10.1.1.1");  // the address in use stays
  // Installs an empty config so that later tests do not see this one.
  SetConfig(std::make_shared<GlobalConfig>());
}
