#include "main/startup.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "common/format.h"
#include "log/log.h"

void CatchFatalInfo(const std::string& logdir) {
  std::string path = logdir.empty() ? "fatal.log" : (std::filesystem::path(logdir) / "fatal.log").lexically_normal().string();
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
  std::string line = Sprintf("agent start time: %s.%06d %s\n", date, static_cast<int>(tv.tv_usec), zone);
  if (::write(fd, line.data(), line.size()) < 0) {
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n", std::strerror(errno));
  }
  ::dup2(fd, 2);
  ::close(fd);
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  (void)n;
}

}  // namespace

std::string WaitStopSignal() {
  // Until this point the signals keep their default action, so a stop during start-up ends the
  // process at once. From here on a handler (run on whichever thread the kernel picks) hands the
  // signal to this thread through a pipe.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return "terminated";
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaction(sig, &sa, nullptr);
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "terminated";
  }
  switch (b) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "quit";
  }
}
