#include "toolkits/tail/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "log/log.h"

namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Appends and truncation; renames and deletes are seen through the directory.
constexpr uint32_t kFileMask = IN_MODIFY;

std::string Errno() { return std::strerror(errno); }

}  // namespace

FileFollower::FileFollower(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {
  auto slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
  if (opts_.read_size == 0) opts_.read_size = 16 * 1024;
  if (opts_.batch_size < opts_.read_size) opts_.batch_size = opts_.read_size;
}

FileFollower::~FileFollower() {
  CloseFile();
  if (wake_ >= 0) ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

Status FileFollower::Run(std::stop_token stop, const Sink& sink) {
  if (inotify_ < 0) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return Error(Errc::kIo, "inotify_init1: " + Errno());
  }
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return Error(Errc::kIo, "eventfd: " + Errno());
  }
  std::stop_callback on_stop(stop, [fd = wake_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  // Watch the directory before the first look at the file, so no change is missed between.
  WatchDir();
  struct stat st;
  existed_at_start_ = ::stat(path_.c_str(), &st) == 0;
  if (!Check(sink)) return OkStatus();

  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int timeout = dir_wd_ < 0 ? static_cast<int>(opts_.dir_retry.count()) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Error(Errc::kIo, "poll: " + Errno());
    if (stop.stop_requested()) break;
    bool relevant = false;
    if (n > 0 && (fds[0].revents & POLLIN)) relevant = DrainEvents();
    if (dir_wd_ < 0 && WatchDir()) relevant = true;
    if (relevant && !Check(sink)) break;
  }
  return OkStatus();
}

bool FileFollower::WatchDir() {
  dir_wd_ = ::inotify_add_watch(inotify_, dir_.c_str(), kDirMask);
  if (dir_wd_ < 0) {
    if (!dir_missing_logged_) {
      ERRORF("[tail][Follow] cannot watch directory %s: %s; looking again every %d ms", dir_,
             Errno(), opts_.dir_retry.count());
      dir_missing_logged_ = true;
    }
    return false;
  }
  dir_missing_logged_ = false;
  return true;
}

bool FileFollower::DrainEvents() {
  alignas(inotify_event) char buf[4096];
  bool relevant = false;
  for (;;) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        relevant = true;
      } else if (ev->wd == dir_wd_ && dir_wd_ >= 0) {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          // The directory went away or moved: watch the path again once it exists.
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, dir_wd_);
          dir_wd_ = -1;
          relevant = true;
        } else if (ev->len > 0 && base_ == ev->name) {
          relevant = true;
        }
      } else if (ev->wd == file_wd_ && file_wd_ >= 0 && !(ev->mask & IN_IGNORED)) {
        relevant = true;
      }
    }
  }
  return relevant;
}

void FileFollower::TryOpen(const Sink& sink) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      if (!missing_logged_) {
        INFOF("[tail][Follow] %s does not exist, waiting for it", path_);
        missing_logged_ = true;
      }
    } else if (!open_error_logged_) {
      ERRORF("[tail][Follow] open %s: %s", path_, Errno());
      open_error_logged_ = true;
    }
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  file_wd_ = ::inotify_add_watch(inotify_, path_.c_str(), kFileMask);
  if (file_wd_ < 0) ERRORF("[tail][Follow] cannot watch %s: %s", path_, Errno());
  pos_ = 0;
  number_ = 0;
  head_.clear();
  head_done_ = false;
  buf_.clear();
  buffered_ = 0;
  skipping_ = false;
  missing_logged_ = gone_logged_ = open_error_logged_ = false;
  Open kind = !opened_once_ && existed_at_start_ ? Open::kExisting : Open::kNew;
  opened_once_ = true;
  if (sink.opened) sink.opened(kind);
}

void FileFollower::CloseFile() {
  if (file_wd_ >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, file_wd_);
  file_wd_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileFollower::ReadAvailable(const Sink& sink) {
  for (;;) {
    size_t old = buf_.size();
    buf_.resize(old + opts_.read_size);
    ssize_t n = ::read(fd_, buf_.data() + old, opts_.read_size);
    if (n < 0 && errno == EINTR) {
      buf_.resize(old);
      continue;
    }
    if (n <= 0) {
      if (n < 0) ERRORF("[tail][Follow] read %s: %s", path_, Errno());
      buf_.resize(old);
      // Everything readable was read: deliver it.
      return buffered_ == 0 || DeliverBuffered(sink);
    }
    buf_.resize(old + static_cast<size_t>(n));
    NoteHead(buf_.data() + old, static_cast<size_t>(n), pos_);
    pos_ += n;
    buffered_ += static_cast<size_t>(n);
    // A backlog is delivered in batches of about batch_size bytes, so the receiver's work per
    // batch (a record write) is shared by more lines the further it lags behind.
    if (buffered_ >= opts_.batch_size && !DeliverBuffered(sink)) return false;
  }
}

void FileFollower::NoteHead(const char* data, size_t n, int64_t at) {
  if (head_done_ || at != static_cast<int64_t>(head_.size())) return;
  const size_t room = kHeadBytes - head_.size();
  const void* nl = std::memchr(data, '\n', std::min(n, room));
  const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1
                         : std::min(n, room);
  head_.append(data, take);
  head_done_ = nl != nullptr || head_.size() >= kHeadBytes;
}

bool FileFollower::HeadChanged() {
  if (head_.empty()) return false;
  char now[kHeadBytes];
  ssize_t n;
  do {
    n = ::pread(fd_, now, head_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;  // cannot tell; the size check still sees a shrink
  return static_cast<size_t>(n) != head_.size() ||
         std::memcmp(now, head_.data(), head_.size()) != 0;
}

bool FileFollower::DeliverBuffered(const Sink& sink) {
  buffered_ = 0;
  size_t start = 0;
  if (skipping_) {
    // The rest of an overlong line: drop it up to its line feed.
    size_t nl = buf_.find('\n');
    if (nl == std::string::npos) {
      buf_.clear();
      return true;
    }
    ++number_;
    skipping_ = false;
    start = nl + 1;
  }
  batch_.clear();
  const int64_t first = number_ + 1;
  for (;;) {
    const char* p = static_cast<const char*>(
        std::memchr(buf_.data() + start, '\n', buf_.size() - start));
    if (!p) break;
    size_t nl = static_cast<size_t>(p - buf_.data());
    batch_.emplace_back(buf_.data() + start, nl - start);
    start = nl + 1;
  }
  bool go_on = true;
  if (!batch_.empty()) {
    number_ += static_cast<int64_t>(batch_.size());
    go_on = sink.lines(first, batch_);
  }
  batch_.clear();
  buf_.erase(0, start);
  if (buf_.size() > opts_.max_line) {
    WARNF("[tail][Follow] line %d of %s is longer than %d bytes without a line feed; skipped",
          number_ + 1, path_, opts_.max_line);
    skipping_ = true;
    buf_.clear();
  }
  // Give back the room a backlog or a long line took.
  if (buf_.capacity() > 4 * opts_.read_size && buf_.size() < opts_.read_size) buf_.shrink_to_fit();
  return go_on;
}

bool FileFollower::FinishFile(const Sink& sink) {
  bool go_on = true;
  if (skipping_) {
    ++number_;
  } else if (!buf_.empty()) {
    batch_.assign(1, std::string_view(buf_));
    ++number_;
    go_on = sink.lines(number_, batch_);
    batch_.clear();
  }
  buf_.clear();
  buffered_ = 0;
  skipping_ = false;
  return go_on;
}

bool FileFollower::Check(const Sink& sink) {
  // Each pass either returns or moves on to a newer file.
  for (;;) {
    if (fd_ < 0) {
      TryOpen(sink);
      if (fd_ < 0) return true;
    }
    // Truncated and written again past the old end before this look (copytruncate and a
    // busy writer): what lies beyond the old end is the middle of other lines. Its first bytes
    // tell.
    if (HeadChanged()) {
      INFOF("[tail][Follow] %s was truncated, reopening it from its first byte", path_);
      if (!FinishFile(sink)) return false;
      CloseFile();
      continue;
    }
    if (!ReadAvailable(sink)) return false;

    struct stat fst;
    if (::fstat(fd_, &fst) == 0 && fst.st_size < pos_) {
      INFOF("[tail][Follow] %s was truncated, reopening it from its first byte", path_);
      if (!FinishFile(sink)) return false;
      CloseFile();
      continue;
    }
    struct stat pst;
    if (::stat(path_.c_str(), &pst) != 0) {
      // Moved away or deleted: read on until a file of this name appears.
      if (!gone_logged_) {
        INFOF("[tail][Follow] %s was moved or deleted, waiting for a new file", path_);
        gone_logged_ = true;
      }
      return true;
    }
    if (static_cast<uint64_t>(pst.st_dev) == dev_ && static_cast<uint64_t>(pst.st_ino) == ino_) {
      return true;
    }
    // Replaced by another file: finish the old one, then follow the new one.
    INFOF("[tail][Follow] %s was replaced, following the new file from its first byte", path_);
    if (!ReadAvailable(sink) || !FinishFile(sink)) return false;
    CloseFile();
  }
}
