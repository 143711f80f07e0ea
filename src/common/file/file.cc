/*
 * Reads whole files without trusting their reported size, reshapes their text, writes files by
 * renaming a temporary over them, and builds normalized or joined paths. ToString is the single
 * reader: ToTrimString and ReadLine call it, reshape its string and pass its error through
 * unchanged. Each function opens and closes its own descriptors and keeps no state between calls.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/format.h"

// A negative fd marks no descriptor, so the default -1 closes nothing.
Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ToString(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing file becomes kNotFound so callers can tell absence from a failing read; every
    // other open error is kIo.
    return Error(e == ENOENT ? Errc::kNotFound : Errc::kIo,
                 Sprintf("open %s: %s", path, std::strerror(e)));
  }
  std::string out;
  char buf[16384];
  // The first read asks for 2 KiB, which holds most kernel files whole: a /proc/sys file costs
  // the kernel a zeroed buffer of the size asked for on every read (16 KiB: about 3 us more per
  // read). Once a read fills what was asked, the rest is read 16 KiB at a time.
  size_t want = 2048;
  for (;;) {
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      // A /proc file of a process that has exited since the open can fail with ESRCH; it is
      // reported as not found, like a missing file.
      return Error(e == ESRCH ? Errc::kNotFound : Errc::kIo,
                   Sprintf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Example: a 5000-byte file reads 2048 (a full read, so want grows to 16384), then 2952, then
    // 0, which ends the loop.
    if (static_cast<size_t>(n) == want) want = sizeof buf;
  }
  ::close(fd);
  return out;
}

Result<std::string> ToTrimString(const std::string& path) {
  auto r = ToString(path);
  if (!r) return r;
  std::string& s = *r;
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // An empty file, or one of only blanks, tabs and line feeds, gives an empty string rather than
  // an error.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Result<std::vector<std::string>> ReadLine(const std::string& path) {
  auto r = ToString(path);
  if (!r) return r.error();
  std::vector<std::string> lines;
  const std::string& s = *r;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl;
    size_t len = end - pos;
    if (len > 0 && s[end - 1] == '\r') --len;
    lines.emplace_back(s, pos, len);
    // A last line without a line feed is still kept, and a trailing line feed adds no empty line:
    // "a\n\nb" gives "a", "", "b" and "a\n" gives only "a".
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Status WriteFileAtomic(const std::string& path, const std::string& data, bool sync) {
  // The temporary sits beside the target, so the rename stays within one directory and replaces
  // path in one step.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(Errc::kIo, Sprintf("open %s: %s", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error(Errc::kIo, Sprintf("write %s: %s", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error(Errc::kIo, Sprintf("rename %s: %s", tmp, std::strerror(errno)));
  }
  return {};
}

std::string CanonicalPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  // When the canonical form cannot be computed, the path is only made absolute and lexically
  // normalized, so its symbolic links stay unresolved.
  if (ec) p = fs::absolute(fs::path(path), ec).lexically_normal();
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

Result<std::string> JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return Error(Errc::kInvalid, "empty directory");
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Example: base "/var/" and name "/log" give "/var/log"; base "/" gives "/log" with a single
  // slash.
  if (out != "/") out.push_back('/');
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name.substr(skip));
  return out;
}
