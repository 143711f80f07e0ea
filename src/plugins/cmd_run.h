// Child processes started in a process group of their own, and the time-limited wait that
// kills the whole group when the limit passes first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct ChildOptions {
  bool capture_stdout = true;  // else /dev/null
  bool capture_stderr = false;  // else /dev/null
  std::string dir;              // working directory; "" keeps the agent's
  // Output kept at most per stream (0: unbounded). A child that writes more is killed with its
  // whole process group and ends with an error naming the limit.
  size_t max_stdout = 0;
  size_t max_stderr = 0;
};

// A started child. A waiter thread collects its output and reaps it, so no zombie is left
// behind even when nobody waits for it; the object lives as long as either side holds it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) in a new process group, standard input on /dev/null,
  // no descriptor of the agent's beyond 0-2, with the default signal mask and dispositions.
  static Result<std::shared_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                     const ChildOptions& opts = {});
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The command path, looked up in PATH as the start did ("sh" -> "/usr/bin/sh").
  const std::string& path() const { return path_; }
  // Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the child has ended and its output is drained. The status is an error for a
  // non-zero exit ("exit status 3") or a signal ("signal: killed").
  Status Wait();
  // Same, with a limit; std::nullopt when the limit passed first.
  std::optional<Status> WaitFor(std::chrono::milliseconds limit);
  bool Done() const;
  // Stops collecting output: the waiter closes the pipes at once and reaps the child as soon
  // as it has ended (the caller has killed its group). A descendant that left the group and
  // still holds the pipes then holds no thread of the agent.
  void Abort();

 private:
  ChildProcess() = default;
  void Run(int out_fd, int err_fd, size_t max_out, size_t max_err);  // the waiter thread

  pid_t pid_ = -1;
  int abort_fd_ = -1;  // eventfd that wakes the waiter for Abort()
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool done_ = false;      // guarded by mu_
  Status status_;          // guarded by mu_
};

struct CmdRunOutcome {
  Status error;          // the child's result, or the kill's error after a time-out
  bool timed_out = false;
};

// Waits for child up to limit. When the limit passes first, logs a warning, sends SIGKILL to
// the child's whole process group, stops collecting its output, reaps the child at once and
// returns the kill's error with timed_out set. jobid only tags the log lines.
CmdRunOutcome CmdRunWithTimeout(const std::shared_ptr<ChildProcess>& child,
                                std::chrono::milliseconds limit, int jobid);
