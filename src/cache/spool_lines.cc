#include "cache/spool_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache/spool_files.h"
#include "log/log.h"

std::atomic<int64_t> UnmarshalFailedNum{0};

int64_t GetUnmarshalFailedNum() { return UnmarshalFailedNum.load(std::memory_order_relaxed); }

namespace {

// Undecodable lines are logged by their first bytes only: a garbage file must not end up in
// the log whole.
constexpr size_t kLoggedLineBytes = 200;

}  // namespace

bool AppendSpoolLine(std::string& out, const MetricValue& m) {
  bool ok = AppendMetricValueJson(out, m);
  out.push_back('\n');
  return ok;
}

// ---------------------------------------------------------------------------------------------
// SpoolReader

struct SpoolReader::Impl {
  MetricValueReader reader;
};

SpoolReader::SpoolReader(int fd, uint64_t start)
    : fd_(fd), impl_(std::make_unique<Impl>()), start_(start) {}

SpoolReader::~SpoolReader() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolReader::DecodeLine(std::string_view line, std::vector<MetricValue>& out) {
  if (line.empty()) return;  // nothing was written there (a sample without a JSON form)
  ++stats_.lines;
  // The reader decodes the canonical form this writer produces straight from the parse; it
  // falls back to the general rules for anything unusual.
  auto r = impl_->reader.Parse(line);
  if (r) {
    out.push_back(std::move(*r));
    return;
  }
  ++stats_.failed;
  UnmarshalFailedNum.fetch_add(1, std::memory_order_relaxed);
  ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
         line.substr(0, kLoggedLineBytes), r.error().text);
}

bool SpoolReader::ReadMore() {
  // Keep the partial line at the front and read the next block behind it.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (cap_ - len_ < kBlock / 2) {  // a line longer than the buffer doubles it
    size_t cap = std::max(kBlock, cap_ * 2);
    std::unique_ptr<char[]> b(new char[cap]);
    if (len_) std::memcpy(b.get(), buf_.get(), len_);
    buf_ = std::move(b);
    cap_ = cap;
  }
  ssize_t n;
  do {
    n = ::read(fd_, buf_.get() + len_, cap_ - len_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = ErrnoText(errno);
    return false;
  }
  if (n == 0) eof_ = true;
  len_ += static_cast<size_t>(n);
  read_total_ += static_cast<uint64_t>(n);
  return true;
}

SpoolReader::State SpoolReader::Fill(std::vector<MetricValue>& out, size_t max) {
  for (;;) {
    const char* base = buf_.get();
    while (out.size() < max && pos_ < len_) {
      const void* nl = std::memchr(base + pos_, '\n', len_ - pos_);
      if (!nl) break;
      size_t end = static_cast<const char*>(nl) - base;
      DecodeLine(std::string_view(base + pos_, end - pos_), out);
      pos_ = end + 1;
    }
    if (out.size() >= max) return State::kMore;
    if (eof_) {
      if (pos_ < len_) {
        // The last line has no line feed: decode it as it stands.
        std::string_view rest(base + pos_, len_ - pos_);
        pos_ = len_;
        DecodeLine(rest, out);
        if (out.size() >= max) return State::kMore;
      }
      return State::kEnd;
    }
    if (!ReadMore()) return State::kError;
  }
}

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t off = 0;
  int err = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written) *written = off;
  return err;
}
