// A program run by a test as a child process: standard output and error go to files, and the
// child is killed when the object goes away (or when the test process dies).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/poll.h"

class ChildProcess {
 public:
  struct Options {
    std::string cwd;                                        // "" = the test's directory
    std::vector<std::pair<std::string, std::string>> env;  // variables set in the child
  };

  ChildProcess(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
               const Options& opt = {}) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(1);
      for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildProcess() { Kill(SIGKILL); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  // Sends sig and waits for the exit (SIGKILL after wait). Returns the exit status, -1 when the
  // child was killed by a signal or was not running.
  int Kill(int sig, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, sig);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every regular file directly under dir, concatenated.
inline std::string ReadDirText(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out += ReadFileText(e.path());
  }
  return out;
}

