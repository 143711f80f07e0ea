// Commands with a time limit: the child runs in its own process group, the whole group is
// killed when the limit passes, and nothing is left behind (no process, no zombie).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/cmd_run.h"
#include "toolkits/sys/cmd.h"

namespace {

using namespace std::chrono_literals;

// Polls until no process of the group pgid exists (generous limit for a loaded machine).
bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True while /proc has an entry for pid (a zombie still has one).
bool ProcEntryGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Processes whose command line contains marker.
int CountWithMarker(const std::string& marker) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.find(marker) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(CollectCmdRun, FinishesWithinTheLimit) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    const char* err;
    const char* out;
  } cases[] = {
      {"output", "echo a; echo b >&2", true, "", "a\n"},
      {"exit status", "echo partial; exit 3", false, "exit status 3", "partial\n"},
      {"killed by a signal", "kill -9 $$", false, "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::Start({"sh", "-c", c.script});
    ASSERT_TRUE(child.ok());
    auto r = CmdRunWithTimeout(*child, 60s, 7);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error.error().text, c.err);
    }
    EXPECT_EQ((*child)->Stdout(), c.out);
    EXPECT_TRUE(ProcEntryGone((*child)->pid()));
  }
  auto missing = ChildProcess::Start({"no-such-command-for-the-agent"});
  EXPECT_FALSE(missing.ok());
}

TEST(CollectCmdRun, TimeoutKillsTheWholeGroup) {
  // The shell starts a background grandchild that would outlive it.
  auto child = ChildProcess::Start({"sh", "-c", "sleep 300 & echo started; wait"});
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  EXPECT_EQ(::getpgid(pid), pid);  // its own group
  auto r = CmdRunWithTimeout(*child, 300ms, 42);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(GroupGone(pid));
  EXPECT_TRUE(ProcEntryGone(pid));  // reaped, not a zombie
  EXPECT_TRUE((*child)->Wait().error().text == "signal: killed");
  EXPECT_EQ((*child)->Stdout(), "started\n");
}

TEST(CollectCmdRun, LargeOutputIsDrained) {
  auto out = getCmdOutBytes("head -c 1000000 /dev/zero");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 1000000u);
}

TEST(CollectGetCmdOutBytes, Results) {
  auto ok = getCmdOutBytes("echo a; echo b >&2");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "a\n");
  auto fail = getCmdOutBytes("exit 3");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().text, "[sys][getCmdOutBytes] exec cmd failed, error.");
}

TEST(CollectGetCmdOutBytes, SleepingCommandFailsAfterThreeSeconds) {
  const std::string marker = "5.0" + std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  auto r = getCmdOutBytes("sleep " + marker + " & sleep " + marker);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kTimeout);
  EXPECT_EQ(r.error().text, "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_GE(took, 3s);  // the default limit, not earlier
  for (int i = 0; i < 1000 && CountWithMarker(marker) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CountWithMarker(marker), 0);
}

TEST(CollectCmdRun, PathIsLookedUp) {
  auto child = ChildProcess::Start({"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->path().front(), '/');
  EXPECT_EQ((*child)->path().substr((*child)->path().size() - 3), "/sh");
  EXPECT_TRUE((*child)->Wait().ok());
}

// A descriptor the agent holds without close-on-exec (as the ZooKeeper client's socket and
// pipe are) does not reach the child: the child sees 0, 1 and 2 only, standard input on
// /dev/null.
TEST(CollectCmdRun, ChildInheritsOnlyTheStandardDescriptors) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  // The shell reports which of the descriptors it holds; no other process is involved.
  auto child = ChildProcess::Start(
      {"sh", "-c",
       "for f in 0 1 2 $0 $1; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done; "
       "readlink /proc/$$/fd/0",
       std::to_string(leaked[0]), std::to_string(leaked[1])});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(child.ok()) << child.error().text;
  ASSERT_TRUE((*child)->Wait().ok());
  EXPECT_EQ((*child)->Stdout(), "0 1 2 /dev/null\n");
}
