/*
 * Locates, checks, creates and reads the agent's bearer-token file. Every open goes through
 * OpenNoFollow and every check through CheckOpened on the open descriptor, so the file inspected
 * is the file read. LoadOrCreateAuthToken creates a missing file with CreateTokenFile, reopens and
 * checks it like any existing file, then reads at most 4096 bytes and trims surrounding
 * whitespace. CheckAuthTokenFile runs the same checks without reading.
 */
#include "config/auth_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file/file.h"
#include "common/format.h"

namespace {

std::string Dirname(const std::string& path) {
  // Examples: "cfg.json" gives ".", "/cfg.json" gives "/", and "/etc/a/cfg.json" gives "/etc/a".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens path without following a link or blocking on a FIFO. -1 with errno set on failure.
int OpenNoFollow(const std::string& path) {
  // A symbolic link as the last component fails with ELOOP, which OpenError turns into its own
  // message.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

Status CheckOpened(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return Error(Errc::kIo, Sprintf("stat %s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error(Errc::kInvalid, Sprintf("%s is not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return Error(Errc::kInvalid,
                 Sprintf("%s belongs to uid %d, not to the agent's user %d", path,
                         static_cast<int>(st.st_uid), static_cast<int>(::geteuid())));
  }
  // 066 covers the read and write bits of group and others; execute bits are not checked.
  if ((st.st_mode & 066) != 0) {
    return Error(Errc::kInvalid,
                 Sprintf("%s is readable or writable by group or others (mode %04o)", path,
                         static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

Status OpenError(const std::string& path, int e) {
  if (e == ELOOP) return Error(Errc::kInvalid, Sprintf("%s is a symbolic link", path));
  return Error(e == ENOENT ? Errc::kNotFound : Errc::kIo,
               Sprintf("open %s: %s", path, std::strerror(e)));
}

Status CreateTokenFile(const std::string& path) {
  unsigned char raw[kAuthTokenBytes];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked, so the loop fills the remainder and retries on
    // EINTR.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errc::kIo, Sprintf("getrandom: %s", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two hex digits, high nibble first, so 32 bytes give 64 characters before the
  // newline.
  for (unsigned char c : raw) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  text.push_back('\n');
  std::string tmp = path + ".XXXXXX";
  Fd f(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600, never an existing file or link
  if (f.fd < 0) return Error(Errc::kIo, Sprintf("create %s: %s", tmp, std::strerror(errno)));
  Status st;
  // fsync comes before the rename so the data is on disk before the file appears under its final
  // name.
  if (::fchmod(f.fd, 0600) != 0 ||
      ::write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(f.fd) != 0) {
    st = Error(Errc::kIo, Sprintf("write %s: %s", tmp, std::strerror(errno)));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Error(Errc::kIo, Sprintf("rename %s: %s", tmp, std::strerror(errno)));
  }
  // On any failure the temporary file is removed; after a successful rename that name no longer
  // exists.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

std::string AuthTokenPath(const GlobalConfig& cfg, const std::string& config_file) {
  if (!cfg.http.auth_token_file.empty()) return cfg.http.auth_token_file;
  std::string dir = config_file.empty() ? "." : Dirname(config_file);
  return dir == "/" ? "/auth_token" : dir + "/auth_token";
}

Status CheckAuthTokenFile(const std::string& path) {
  Fd f(OpenNoFollow(path));
  if (f.fd < 0) {
    // A missing file passes here, since LoadOrCreateAuthToken creates one when it finds none.
    if (errno == ENOENT) return {};
    return OpenError(path, errno);
  }
  return CheckOpened(path, f.fd);
}

Result<std::string> LoadOrCreateAuthToken(const std::string& path) {
  if (path.empty()) return Error(Errc::kInvalid, "empty path");
  Fd f(OpenNoFollow(path));
  if (f.fd < 0 && errno == ENOENT) {
    if (auto st = CreateTokenFile(path); !st) return st.error();
    // The new file is reopened through the same no-follow open and then passes CheckOpened like
    // any existing one.
    f.fd = OpenNoFollow(path);
  }
  if (f.fd < 0) return OpenError(path, errno).error();
  if (auto st = CheckOpened(path, f.fd); !st) return st.error();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errc::kIo, Sprintf("read %s: %s", path, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so reading stops at most one buffer past 4096 bytes.
    if (text.size() > 4096)
      return Error(Errc::kInvalid, Sprintf("%s is longer than 4096 bytes", path));
  }
  const char* ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return Error(Errc::kInvalid, Sprintf("%s holds no token", path));
  // Example: "  ab12\n" keeps "ab12".
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Inner spaces and control or non-ASCII bytes are refused, so the token is one word; the error
    // text never includes it.
    if (u <= 0x20 || u >= 0x7f) {
      return Error(Errc::kInvalid,
                   Sprintf("%s: the token must be one word of printable ASCII", path));
    }
  }
  return text;
}
