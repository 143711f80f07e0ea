/*
 * Spawns child commands with posix_spawnp and supervises each one from a detached waiter thread.
 * Start sets up pipes and spawn attributes, then hands the pipes' read ends to Run. Run polls
 * those pipes, a pidfd and an abort eventfd, keeps the output under mu_ and publishes the final
 * status through done_ and cv_. Wait, WaitFor, Stdout and Stderr read that shared state.
 * CmdRunWithTimeout builds on WaitFor and kills the process group, then calls Abort, when the
 * limit passes first.
 */
#include "plugins/cmd_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "log/log.h"

extern char** environ;

namespace {

// Pairs the init and destroy calls of the spawn attributes and file actions, so every return from
// Start releases them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Resetting to -1 makes a second call harmless and lets loops that test fd >= 0 see the stream as
// closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string SignalName(int sig) {
  if (sig == SIGKILL) return "killed";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGINT) return "interrupt";
  const char* s = strsignal(sig);
  // Other signals use the C library's description, or "signal N" when there is none.
  return s ? s : Sprintf("signal %d", sig);
}

// The path under which argv0 is found in PATH (argv0 itself when it holds a slash or is not
// found), as the log lines name the command.
std::string LookPath(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* path = std::getenv("PATH");
  // This fallback search list is used when PATH is unset.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry means the current directory. For "a::b" the middle entry gives "./cmd",
    // and because the loop allows start == size, a trailing ':' is tried as "." too.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return argv0;
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const ChildOptions& opts) {
  if (argv.empty()) return Error(Errc::kInvalid, "exec: no command");
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 file actions still give the
  // child its own fds 1 and 2, which do not carry the flag.
  if (opts.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    return Error(Errc::kIo, Sprintf("pipe: %s", std::strerror(errno)));
  }
  if (opts.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(out[0]);
    CloseFd(out[1]);
    return Error(Errc::kIo, Sprintf("pipe: %s", std::strerror(e)));
  }

  SpawnAttr sa;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The child starts with an empty mask and these dispositions reset to default, so the agent's
  // blocked stop signals and any ignored SIGPIPE do not carry over.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) reaches
  // every descendant that stays in that group.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.capture_stdout) {
    posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.capture_stderr) {
    posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else crosses into the child: descriptors that libraries open without
  // close-on-exec (the ZooKeeper client's socket and pipe) are closed there too.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // The directory change happens in the child before exec, so a relative argv[0] containing a
  // slash is resolved from opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.dir.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH itself and returns an error number rather than setting errno.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, args.data(), environ);
  // The write ends must close in the parent at once; otherwise the reader never sees end of file
  // after the child exits.
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    // A command that cannot be found maps to kNotFound, and any other spawn failure maps to
    // kOther.
    return Error(rc == ENOENT ? Errc::kNotFound : Errc::kOther,
                 Sprintf("exec: \"%s\": %s", argv[0], std::strerror(rc)));
  }

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The lookup repeats the PATH search only to name the command in log lines; it does not affect
  // what was started.
  child->path_ = LookPath(argv[0]);
  // The eventfd is non-blocking so Abort's write never waits. Its counter is never read, so once
  // written it keeps poll waking.
  child->abort_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int out_fd = out[0], err_fd = err[0];
  size_t max_out = opts.max_stdout, max_err = opts.max_stderr;
  // The thread holds its own shared_ptr, so the object lives until Run returns even after every
  // caller has dropped theirs.
  std::thread([child, out_fd, err_fd, max_out, max_err] {
    child->Run(out_fd, err_fd, max_out, max_err);
  }).detach();
  return child;
}

ChildProcess::~ChildProcess() {
  if (abort_fd_ >= 0) ::close(abort_fd_);
}

void ChildProcess::Abort() {
  uint64_t one = 1;
  // Each write raises the counter, and Run sees the eventfd readable on its next poll.
  if (abort_fd_ >= 0) (void)!::write(abort_fd_, &one, sizeof one);
}

namespace {

Status StatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    // si_status is the exit code for CLD_EXITED and the signal number otherwise: exit 3 -> "exit
    // status 3", SIGKILL -> "signal: killed".
    if (info.si_status == 0) return {};
    return Error(Errc::kOther, Sprintf("exit status %d", info.si_status));
  }
  return Error(Errc::kOther, "signal: " + SignalName(info.si_status));
}

}  // namespace

// Collects output until both pipes are at their end and reaps the child as soon as it ends
// (through a pidfd, which cannot name a reused pid). An Abort() or an output beyond its limit
// closes the pipes at once.
void ChildProcess::Run(int out_fd, int err_fd, size_t max_out, size_t max_err) {
  // If pidfd_open fails, the loop only drains the pipes, and the blocking waitid by pid after it
  // does the reaping.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool reaped = false;
  Status st, overflow;
  // Called with WNOHANG from poll, a zero si_pid means the child has not ended yet. A waitid error
  // is recorded as the status and ends further reaping.
  auto reap = [&](int options) {
    siginfo_t info{};
    int rc;
    do {
      rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                 WEXITED | options)
                      : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | options);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      st = Error(Errc::kOther, Sprintf("wait: %s", std::strerror(errno)));
      reaped = true;
    } else if (info.si_pid != 0) {
      st = StatusOf(info);
      reaped = true;
    }
  };

  char buf[8192];
  // The loop runs while a pipe is open or the child is unreaped, so a child that has exited is
  // reaped even while a descendant still holds the pipes.
  while (out_fd >= 0 || err_fd >= 0 || (!reaped && pidfd >= 0)) {
    pollfd p[4];
    int n = 0;
    if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
    if (!reaped && pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (abort_fd_ >= 0) p[n++] = {abort_fd_, POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      int fd = p[i].fd;
      if (fd == abort_fd_) {
        stop = true;
        continue;
      }
      if (fd == pidfd) {
        reap(WNOHANG);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // End of file or a read error closes that stream; POLLHUP with no data left lands here too.
      if (r <= 0) {
        if (fd == out_fd) CloseFd(out_fd);
        if (fd == err_fd) CloseFd(err_fd);
        continue;
      }
      std::lock_guard lock(mu_);
      std::string& dst = fd == out_fd ? out_ : err_;
      size_t limit = fd == out_fd ? max_out : max_err;
      // The chunk that would pass the limit is dropped whole. With a limit of 10 and 8 bytes kept,
      // a 4-byte read triggers the kill and leaves 8 bytes.
      if (limit > 0 && dst.size() + static_cast<size_t>(r) > limit) {
        overflow = Error(Errc::kInvalid,
                         Sprintf("%s exceeds %d bytes, killed", fd == out_fd ? "stdout" : "stderr",
                                 limit));
        stop = true;
        continue;
      }
      dst.append(buf, static_cast<size_t>(r));
    }
    if (stop) {
      // Only an overflow kills the group here; on Abort the caller has already sent the kill.
      if (!overflow.ok()) ::kill(-pid_, SIGKILL);
      break;
    }
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  if (!reaped) reap(0);  // the child has ended or is being killed: this returns at once
  if (pidfd >= 0) ::close(pidfd);
  // An overflow replaces the child's own status, which would otherwise read "signal: killed".
  if (!overflow.ok()) st = std::move(overflow);
  {
    std::lock_guard lock(mu_);
    status_ = std::move(st);
    done_ = true;
  }
  // Waiters are woken after the lock is released; they re-check done_ under mu_.
  cv_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Status ChildProcess::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return status_;
}

std::optional<Status> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, so a done_ set right at the limit still counts as
  // finished.
  if (!cv_.wait_for(lock, limit, [this] { return done_; })) return std::nullopt;
  return status_;
}

CmdRunOutcome CmdRunWithTimeout(const std::shared_ptr<ChildProcess>& child,
                                std::chrono::milliseconds limit, int jobid) {
  if (auto st = child->WaitFor(limit)) return {std::move(*st), false};
  WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", child->path(),
        jobid);
  Status kill_status;
  // The negative pid targets the whole process group that Start created.
  if (::kill(-child->pid(), SIGKILL) != 0) {
    Error e(Errc::kOther, Sprintf("kill: %s", std::strerror(errno)));
    ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
           child->path(), e.text, jobid);
    kill_status = e;
  }
  // Output after the limit is of no use, and a descendant that left the group may hold the
  // pipes for long: stop reading and reap the killed child now.
  child->Abort();
  (void)child->WaitFor(std::chrono::seconds(5));
  // error is ok when the kill succeeded, so only timed_out marks the time-out in that case.
  return {std::move(kill_status), true};
}
