/*
 * Scans a file by line through one fixed read buffer, so a long line never grows memory. FdReader
 * opens the file in its constructor and keeps errno for OpenStatus; callers check OpenStatus
 * before Seek or Next. Since a line may span any number of reads, each scanner carries only a few
 * counters from one chunk to the next. A failed open, seek or read ends the scan with an error.
 */
#include "toolkits/tail/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/format.h"

namespace {

constexpr size_t kReadSize = 16 * 1024;

class FdReader {
 public:
  // errno is saved at once, because later calls may overwrite it before OpenStatus is asked.
  explicit FdReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) err_ = errno;
  }
  ~FdReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Status OpenStatus(const std::string& path) const {
    if (fd_ >= 0) return OkStatus();
    // ENOENT becomes kNotFound, so callers can tell a missing file from other failures.
    return Error(err_ == ENOENT ? Errc::kNotFound : Errc::kIo,
                 Sprintf("open %s: %s", path, std::strerror(err_)));
  }
  Status Seek(const std::string& path, uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) return OkStatus();
    return Error(Errc::kIo, Sprintf("seek %s: %s", path, std::strerror(errno)));
  }
  // The next bytes (empty at the end), or an error.
  Result<std::string_view> Next(const std::string& path) {
    // The returned view points into buf_ and is valid only until the next call.
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n >= 0) return std::string_view(buf_.data(), static_cast<size_t>(n));
      if (errno == EINTR) continue;
      return Error(Errc::kIo, Sprintf("read %s: %s", path, std::strerror(errno)));
    }
  }

 private:
  int fd_;
  int err_ = 0;
  std::vector<char> buf_ = std::vector<char>(kReadSize);
};

}  // namespace

Result<int64_t> CountFileLines(const std::string& path, uint64_t from) {
  FdReader in(path);
  if (auto st = in.OpenStatus(path); !st) return st.error();
  if (from > 0) {
    if (auto st = in.Seek(path, from); !st) return st.error();
  }
  int64_t lines = 0;
  bool open_line = false;  // bytes seen after the last line feed
  for (;;) {
    auto chunk = in.Next(path);
    if (!chunk) return chunk.error();
    std::string_view c = *chunk;
    // A read of zero bytes is the end. A from beyond the end therefore gives 0 lines, since the
    // first read is already empty.
    if (c.empty()) break;
    const char* p = c.data();
    const char* const end = c.data() + c.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
      ++lines;
      ++p;
    }
    // Only the last non-empty chunk decides. "a\nb" gives one line feed plus the open line, 2;
    // "a\nb\n" gives 2 with no open line.
    open_line = c.back() != '\n';
  }
  return lines + (open_line ? 1 : 0);
}

Result<int64_t> FindFileLine(const std::string& path, std::string_view text) {
  FdReader in(path);
  if (auto st = in.OpenStatus(path); !st) return st.error();
  int64_t number = 1;   // of the line being read
  size_t seen = 0;      // bytes of that line so far
  bool equal = true;    // those bytes equal the start of text
  for (;;) {
    auto chunk = in.Next(path);
    if (!chunk) return chunk.error();
    std::string_view c = *chunk;
    if (c.empty()) break;
    // Each piece up to a line feed or the chunk's end is compared at offset seen in text. Once one
    // piece differs, equal stays false for the rest of that line.
    while (!c.empty()) {
      size_t nl = c.find('\n');
      std::string_view piece = c.substr(0, nl);
      if (equal) {
        equal = seen + piece.size() <= text.size() &&
                text.compare(seen, piece.size(), piece) == 0;
      }
      seen += piece.size();
      if (nl == std::string_view::npos) break;
      if (equal && seen == text.size()) return number;
      ++number;
      seen = 0;
      equal = true;
      c.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed.
  if (seen > 0 && equal && seen == text.size()) return number;
  return int64_t{0};
}

Result<std::optional<std::string>> ReadFirstLine(const std::string& path, size_t max_bytes) {
  FdReader in(path);
  if (auto st = in.OpenStatus(path); !st) return st.error();
  std::string line;
  for (;;) {
    auto chunk = in.Next(path);
    if (!chunk) return chunk.error();
    std::string_view c = *chunk;
    // Bytes read before the end without any line feed still give nothing.
    if (c.empty()) return std::optional<std::string>();  // no line feed yet
    size_t nl = c.find('\n');
    // What is taken is capped by the room left below max_bytes. With max_bytes 4 and a chunk
    // "abcdefg" holding no line feed, "abcd" is appended and returned by the size check.
    line.append(c.data(), std::min(nl == std::string_view::npos ? c.size() : nl,
                                   max_bytes - std::min(max_bytes, line.size())));
    if (nl != std::string_view::npos || line.size() >= max_bytes) {
      return std::optional<std::string>(std::move(line));
    }
  }
}
