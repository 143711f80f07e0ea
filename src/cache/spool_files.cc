/*
 * Implements the file helpers shared by the spool's writer and its replay: classifying directory
 * entries by name, listing and sizing them, reading a stored replay offset and forming error
 * texts. FileStateCache keeps a writing flag per file name that lives ttl seconds past its last
 * update; expired entries read as absent and are swept at most once per purge interval, both
 * measured by the injected clock.
 */
#include "cache/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "common/file/file.h"
#include "log/log.h"
#include "toolkits/tail/lines.h"

// System error texts in the usual lower-case form ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, and only when the second letter is not also upper-case, so a
  // message that starts with an acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string PathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// Reads a directory's entry names in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return Error(Errc::kIo, PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno first means only a real
  // failure leaves it nonzero after the loop.
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  if (errno != 0) return Error(Errc::kIo, PathError("readdirent", dir, errno));
  // The order is by bytes, not by number ("9" sorts after "10"), so callers that need numeric
  // order must parse the names.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ParseError(const std::string& name) {
  return Sprintf("strconv.ParseInt: parsing %q: invalid syntax", name);
}

bool DirExists(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0;
}

// The progress of a spool file: the offset of its first unacknowledged line, when the
// progress file holds one that fits the file (inside it, just after a line feed).
uint64_t ReadProgress(int fd, const std::string& progress_path) {
  auto text = ToTrimString(progress_path);
  if (!text) return 0;
  uint64_t off = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), off);
  // A parse error, trailing text or zero all mean no usable progress, and the file is replayed
  // from its start.
  if (r.ec != std::errc{} || r.ptr != text->data() + text->size() || off == 0) return 0;
  struct stat st;
  // An offset past the end of the file is rejected. The byte before the offset must be a line feed
  // so that reading resumes at the start of a line: offset 120 needs byte 119 to be '\n'.
  if (::fstat(fd, &st) != 0 || off > static_cast<uint64_t>(st.st_size)) return 0;
  char before = 0;
  if (::pread(fd, &before, 1, static_cast<off_t>(off - 1)) != 1 || before != '\n') return 0;
  return off;
}

// The samples a spool file still holds: its lines after the acknowledged part.
int64_t UnsentSamples(const std::string& path) {
  uint64_t from = 0;
  // A file that cannot be opened gets progress 0 and is counted from its start.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    from = ReadProgress(fd, path + kProgressSuffix);
    ::close(fd);
  }
  auto lines = CountFileLines(path, from);
  return lines ? *lines : 0;
}

// The directory part of a spool file path.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The size of an entry of dir; 0 when it is gone.
int64_t EntrySize(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", PathError("remove", path, errno));
  }
}

SpoolEntry ClassifySpoolEntry(std::string_view name) {
  if (ParseSpoolName(name)) return SpoolEntry::kSpool;
  // The suffixes are stripped from the end, .tmp before .sent, so "wal.3.sent.tmp", "wal.3.sent"
  // and "wal.3.tmp" all reduce to "wal.3".
  if (name.substr(0, std::string_view(kWriteAheadPrefix).size()) == kWriteAheadPrefix) {
    std::string_view rest = name;
    for (std::string_view suffix : {std::string_view(".tmp"), std::string_view(kProgressSuffix)}) {
      if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
        rest.remove_suffix(suffix.size());
      }
    }
    // A segment number of 0, or a bad number, makes a name with the wal. prefix foreign.
    if (WriteAheadSegmentNumber(rest) > 0) return SpoolEntry::kWriteAhead;
    return SpoolEntry::kForeign;
  }
  // Otherwise the part before the first dot must be a spool name, and the rest must be exactly
  // .sent or .sent.tmp.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || !ParseSpoolName(name.substr(0, dot))) {
    return SpoolEntry::kForeign;
  }
  std::string_view rest = name.substr(dot);
  if (rest == kProgressSuffix || rest == std::string(kProgressSuffix) + ".tmp") {
    return SpoolEntry::kProgress;
  }
  return SpoolEntry::kForeign;
}

std::optional<int64_t> ParseSpoolName(std::string_view name) {
  // The digit check rejects a leading minus, which from_chars would accept for a signed type. A
  // 19-digit value above the int64 range fails with from_chars' out-of-range error.
  if (name.empty() || name.size() > 19) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec != std::errc{} || r.ptr != name.data() + name.size()) return std::nullopt;
  return v;
}

uint64_t WriteAheadSegmentNumber(std::string_view name) {
  const std::string_view prefix = kWriteAheadPrefix;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 19) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  // Nineteen decimal digits always fit in uint64, so the result code is not checked.
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

// ---------------------------------------------------------------------------------------------
// FileStateCache

FileStateCache::FileStateCache(std::function<int64_t()> now, int64_t ttl, int64_t purge_every)
    : now_(std::move(now)), ttl_(ttl), purge_every_(purge_every) {}

void FileStateCache::PurgeLocked(int64_t now) {
  // The first call only starts the interval; a sweep runs once purge_every seconds have passed
  // since the last one.
  if (last_purge_ == 0) last_purge_ = now;
  if (now - last_purge_ < purge_every_) return;
  last_purge_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void FileStateCache::ModifyFileState(const std::string& name, bool writing) {
  int64_t now = now_();
  std::lock_guard lock(mu_);
  PurgeLocked(now);
  auto it = entries_.find(name);
  // A live entry keeps its FileStateLock and is updated under that lock. A missing or expired
  // entry is replaced by a fresh lock. Either way, the expiry is pushed ttl seconds past now.
  if (it != entries_.end() && it->second.expires > now) {
    std::lock_guard l(it->second.state->lock);
    it->second.state->IsWriting = writing;
  } else {
    auto st = std::make_shared<FileStateLock>();
    st->IsWriting = writing;
    st->FileName = name;
    it = entries_.insert_or_assign(name, Entry{std::move(st), 0}).first;
  }
  it->second.expires = now + ttl_;
}

bool FileStateCache::GetFileState(const std::string& name) {
  int64_t now = now_();
  std::lock_guard lock(mu_);
  PurgeLocked(now);
  auto it = entries_.find(name);
  // An expired entry that has not yet been purged reads as not writing.
  if (it == entries_.end() || it->second.expires <= now) return false;
  std::lock_guard l(it->second.state->lock);
  return it->second.state->IsWriting;
}

size_t FileStateCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}
