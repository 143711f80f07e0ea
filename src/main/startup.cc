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

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "quit";
  }
}
