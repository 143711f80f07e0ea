// The notify protocol's sending side against real datagram sockets.
#include "common/sd_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace {

// Builds a notifier for the given pid from a fake environment. The lookup returns nullptr for
// absent names, so an unset variable stays distinct from one set to an empty string. The returned
// c_str points into env, which outlives the call.
std::unique_ptr<SdNotifier> FromEnv(const std::map<std::string, std::string>& env, pid_t pid = 42) {
  return SdNotifier::FromEnvironment(pid, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

}  // namespace

TEST(SdNotifier, ReadsTheEnvironment) {
  // notifies is false when FromEnvironment returns null. A relative, empty or over-long socket
  // name gives no notifier, and a leading '@' is accepted. The watchdog counts only when
  // WATCHDOG_PID is absent or equals the pid 42. A foreign or garbled pid, a zero, a negative
  // value or a unit suffix all read as no watchdog.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool notifies;
    int64_t watchdog_usec;
  } cases[] = {
      {"nothing_set", {}, false, 0},
      {"watchdog_without_socket", {{"WATCHDOG_USEC", "1000000"}}, false, 0},
      {"empty_socket", {{"NOTIFY_SOCKET", ""}}, false, 0},
      {"relative_path", {{"NOTIFY_SOCKET", "run/notify"}}, false, 0},
      {"too_long", {{"NOTIFY_SOCKET", "/" + std::string(120, 'x')}}, false, 0},
      {"path", {{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, 0},
      {"abstract", {{"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/1"}}, true, 0},
      {"watchdog", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "30000000"}}, true, 30000000},
      {"watchdog_for_us", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "42"}}, true, 500},
      {"watchdog_for_another", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "43"}}, true, 0},
      {"watchdog_pid_garbage", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "4x"}}, true, 0},
      {"watchdog_zero", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "0"}}, true, 0},
      {"watchdog_negative", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "-5"}}, true, 0},
      {"watchdog_trailing", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "500us"}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = FromEnv(c.env);
    ASSERT_EQ(n != nullptr, c.notifies);
    if (n) {
      EXPECT_EQ(n->watchdog().count(), c.watchdog_usec);
    }
  }
}

TEST(SdNotifier, OneDatagramPerMessageToAPathOrAnAbstractName) {
  TempDir tmp;
  // The second name starts with '@', which makes it an abstract socket name. The process id keeps
  // it distinct between test processes running at once.
  const std::string names[] = {tmp / "notify",
                               "@agent-test-notify-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound());
    // A zero watchdog interval; only Send is exercised here.
    SdNotifier n(name, std::chrono::microseconds(0));
    ASSERT_TRUE(n.Send("READY=1").ok());
    ASSERT_TRUE(n.Send("STATUS=upstream unreachable: batches go to the spool").ok());
    // Each Send arrives as its own datagram in send order, so a and b match the two messages.
    auto a = sock.Receive(std::chrono::seconds(10));
    auto b = sock.Receive(std::chrono::seconds(10));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, "READY=1");
    EXPECT_EQ(b->text, "STATUS=upstream unreachable: batches go to the spool");
  }
  // Nobody listening: the error says where.
  SdNotifier gone(tmp / "nobody", std::chrono::microseconds(0));
  auto s = gone.Send("READY=1");
  ASSERT_FALSE(s.ok());
  // The failure text must name the socket path it could not reach.
  EXPECT_NE(s.error().text.find(tmp / "nobody"), std::string::npos) << s.error().text;
}
