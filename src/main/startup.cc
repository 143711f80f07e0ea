/*
 * Points standard error at a fatal log and runs the agent's start-up while the main thread waits
 * for stop and reload signals. BlockAgentSignals masks the four signals before other threads
 * exist. RunUntilStopSignal then reads them through a signalfd and runs start_up on a separate
 * thread, which calls MarkStartedUp and writes an eventfd when it returns. g_started_up decides
 * whether a stop signal ends the process by its default action or returns a name for the orderly
 * stop.
 */
#include "main/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/format.h"
#include "log/log.h"

void CatchFatalInfo(const std::string& logdir) {
  // An empty logdir puts fatal.log in the working directory.
  std::string path = logdir.empty() ? "fatal.log" : (std::filesystem::path(logdir) / "fatal.log").lexically_normal().string();
  // O_APPEND keeps the output of earlier runs, and each start adds its own time line ahead of what
  // the new process writes to standard error.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string msg = Sprintf("[main] open fatal path err: %v \n", std::string("open ") + path + ": " + std::strerror(errno));
    INFOF("%s", msg);
    std::cout << msg << std::flush;
    return;
  }
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char date[64], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  // Microseconds are zero-padded to six digits so the fraction reads as a decimal.
  std::string line = Sprintf("agent start time: %s.%06d %s\n", date, static_cast<int>(tv.tv_usec), zone);
  // A failed write is only logged, and standard error is still replaced. The descriptor can be
  // closed after dup2 because fd 2 holds its own reference to the file.
  if (::write(fd, line.data(), line.size()) < 0) {
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n", std::strerror(errno));
  }
  ::dup2(fd, 2);
  ::close(fd);
}

namespace {

// Written by MarkStartedUp on the start-up thread and read by the signal loop on the main thread,
// hence atomic.
std::atomic<bool> g_started_up{false};

sigset_t AgentSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The default action of sig, taken by this thread alone: the process ends as if the agent
// had never handled the signal.
[[noreturn]] void EndBySignal(int sig) {
  // Resetting to SIG_DFL and unblocking only this signal lets raise deliver it with its default
  // action. _Exit with 128+sig is reached only if that action does not end the process.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    // SIGQUIT falls here; SIGHUP never arrives because the loop handles it before calling this.
    default: return "quit";
  }
}

}  // namespace

void BlockAgentSignals() {
  sigset_t set = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MarkStartedUp() { g_started_up.store(true); }

std::string RunUntilStopSignal(const std::function<void()>& start_up,
                               const std::function<void()>& reload) {
  sigset_t set = AgentSignals();
  // Blocking again covers callers that skipped BlockAgentSignals; signalfd receives only signals
  // that are blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The signals stay blocked in every thread; this thread reads them from a descriptor, so
  // which thread the kernel would have picked for a handler no longer matters.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int done_fd = ::eventfd(0, EFD_CLOEXEC);
  // Without the descriptors, start-up runs on this thread, so a signal sent during it stays
  // pending until sigwaitinfo takes it, and the answer is "terminated" whatever the signal was.
  if (sfd < 0 || done_fd < 0) {
    LOGPRINTF("[main] signal descriptors: %v\n", std::strerror(errno));
    start_up();
    MarkStartedUp();
    sigwaitinfo(&set, nullptr);  // no reload without the descriptor; any signal stops
    return "terminated";
  }
  // start_up is captured by reference. It stays valid because every path out of the loop either
  // joins starter first or ends the process.
  std::thread starter([&start_up, done_fd] {
    start_up();
    MarkStartedUp();
    (void)::eventfd_write(done_fd, 1);
  });
  bool start_up_done = false, reload_pending = false;
  auto join_start_up = [&] {
    if (!start_up_done) {
      starter.join();
      start_up_done = true;
    }
  };
  for (;;) {
    // Once start-up is joined, done_fd is polled with no events. Its counter is never read and
    // stays readable, so it would otherwise wake the loop forever.
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {done_fd, start_up_done ? short(0) : short(POLLIN), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOGPRINTF("[main] poll on the signal descriptor: %v\n", std::strerror(errno));
      std::_Exit(1);
    }
    // A SIGHUP held in reload_pending runs here once, however many arrived before start-up ended.
    if (!start_up_done && (fds[1].revents & POLLIN)) {
      join_start_up();
      if (reload_pending) {
        reload_pending = false;
        reload();
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    struct signalfd_siginfo si;
    // A short or failed read is skipped rather than treated as fatal.
    if (::read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
    int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGHUP) {
      if (start_up_done) {
        reload();
      } else {
        reload_pending = true;
      }
      continue;
    }
    // After MarkStartedUp, which start_up may call before it returns, the loop still joins the
    // starter before reporting the stop.
    if (!g_started_up.load()) EndBySignal(sig);
    join_start_up();
    ::close(sfd);
    ::close(done_fd);
    return StopSignalName(sig);
  }
}
