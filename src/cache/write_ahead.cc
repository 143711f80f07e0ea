#include "cache/write_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cache/spool_files.h"
#include "cache/spool_lines.h"
#include "common/file/file.h"
#include "config/config.h"
#include "log/log.h"

WriteAhead::WriteAhead(std::string dir, uint64_t first_segment)
    : dir_(std::move(dir)), next_number_(first_segment == 0 ? 1 : first_segment) {}

WriteAhead::~WriteAhead() {
  std::lock_guard lock(mu_);
  for (auto& s : segs_) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
}

std::string WriteAhead::PathOf(uint64_t number) const {
  return dir_ + "/" + kWriteAheadPrefix + std::to_string(number);
}

uint64_t WriteAhead::appended() const {
  std::lock_guard lock(mu_);
  return appended_;
}

uint64_t WriteAhead::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

uint64_t WriteAhead::bytes() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& s : segs_) n += s.ends.empty() ? 0 : s.ends.back();
  return n;
}

void WriteAhead::Append(const std::vector<MetricValue>& samples) {
  if (samples.empty()) return;
  std::lock_guard lock(mu_);
  const uint64_t first_seq = appended_;
  appended_ += samples.size();
  if (dir_.empty() || !Config()->resend.enabled) return;

  // One line per sample, an empty one for a sample without a JSON form, so that line k of a
  // segment is always its k-th sample.
  std::string buf;
  buf.reserve(samples.size() * 160);
  std::vector<uint64_t> ends;
  ends.reserve(samples.size());
  for (const auto& m : samples) {
    AppendSpoolLine(buf, m);
    ends.push_back(buf.size());
  }

  // A segment covers consecutive numbers only (samples that could not be written end it) and
  // takes passes until it holds kSegmentBytes.
  Segment* seg = segs_.empty() ? nullptr : &segs_.back();
  const bool usable = seg && seg->fd >= 0 && seg->first_seq + seg->ends.size() == first_seq &&
                      (seg->ends.empty() || seg->ends.back() < kSegmentBytes);
  if (!usable) {
    if (seg && seg->fd >= 0) {
      ::close(seg->fd);
      seg->fd = -1;
    }
    Segment s;
    s.number = next_number_++;
    s.first_seq = first_seq;
    const std::string path = PathOf(s.number);
    auto open_segment = [&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    s.fd = open_segment();
    if (s.fd < 0 && errno == ENOENT) {
      // The spool directory is made by its first write; this may come first.
      std::error_code ec;
      std::filesystem::create_directories(dir_, ec);
      s.fd = open_segment();
    }
    if (s.fd < 0) {
      if (auto held = error_log_.Allow("open")) {
        ERRORF("[cache][WriteAhead] open %s: %s; %d samples not covered%s\n", path,
               std::strerror(errno), samples.size(), RepeatNote(*held));
      }
      return;
    }
    segs_.push_back(std::move(s));
    seg = &segs_.back();
  }
  const uint64_t base = seg->ends.empty() ? 0 : seg->ends.back();
  const int err = WriteAll(seg->fd, buf, nullptr);
  if (err != 0) {
    // Disk full or the like: the segment keeps whole lines only and takes nothing more.
    (void)!::ftruncate(seg->fd, static_cast<off_t>(base));
    ::close(seg->fd);
    seg->fd = -1;
    if (auto held = error_log_.Allow("write")) {
      ERRORF("[cache][WriteAhead] write %s: %s; %d samples not covered%s\n", PathOf(seg->number),
             std::strerror(err), samples.size(), RepeatNote(*held));
    }
    return;
  }
  for (uint64_t e : ends) seg->ends.push_back(base + e);
}

void WriteAhead::RemoveLocked(Segment& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  const std::string path = PathOf(s.number);
  for (const std::string& p : {path, path + kProgressSuffix}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      if (auto held = error_log_.Allow("remove")) {
        ERRORF("[cache][WriteAhead] remove %s: %s%s\n", p, std::strerror(errno), RepeatNote(*held));
      }
    }
  }
}

void WriteAhead::Settle(uint64_t seq) {
  std::lock_guard lock(mu_);
  seq = std::min(seq, appended_);
  if (seq <= settled_) return;
  settled_ = seq;
  while (!segs_.empty()) {
    Segment& s = segs_.front();
    const uint64_t end = s.first_seq + s.ends.size();
    if (settled_ >= end) {
      // All of it settled (the open segment too: the next pass starts a new one).
      RemoveLocked(s);
      segs_.pop_front();
      continue;
    }
    if (settled_ > s.first_seq) {
      const uint64_t offset = s.ends[settled_ - s.first_seq - 1];
      if (offset > s.progress) {
        // Without a flush: a killed process loses nothing written; at worst a lost progress
        // sends its settled lines again.
        auto st = WriteFileAtomic(PathOf(s.number) + kProgressSuffix, std::to_string(offset) + "\n",
                                  /*sync=*/false);
        if (!st) {
          if (auto held = error_log_.Allow("progress")) {
            ERRORF("[cache][WriteAhead] %v%s\n", st.error().text, RepeatNote(*held));
          }
        } else {
          s.progress = offset;
        }
      }
    }
    break;
  }
}
