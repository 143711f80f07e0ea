// The spool's writer side: the file to append to, the append, and the directory's bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "cache/spool.h"
#include "common/format.h"
#include "common/file/file.h"
#include "config/config.h"
#include "log/log.h"

namespace {

// The sample's default text form in log lines: &{Metric Endpoint Tags Value Timestamp
// MetricType Frequency}.
std::string SampleText(const MetricValue& m) {
  return Sprintf("&{%v %v %v %v %v %v %v}", m.Metric, m.Endpoint, m.Tags, m.Value, m.Timestamp,
                 m.MetricType, m.Frequency);
}

// Time limit of one free-space reading: a hung file system must not hold the writer long.
constexpr std::chrono::milliseconds kStatfsLimit{2000};

}  // namespace

std::optional<FsSpace> Spool::Space(const std::string& dir) {
  Result<FsSpace> r = Error(Errc::kIo, "");
  if (opts_.spool_space) {
    r = opts_.spool_space(dir);
  } else if (auto st = statfs_.Stat(dir, kStatfsLimit)) {
    const uint64_t unit = static_cast<uint64_t>(st->f_frsize > 0 ? st->f_frsize : st->f_bsize);
    r = FsSpace{static_cast<uint64_t>(st->f_blocks) * unit, static_cast<uint64_t>(st->f_bavail) * unit};
  } else {
    r = st.error();
  }
  if (!r) {
    if (auto held = space_log_.Allow(dir)) {
      ERRORF("[cache][storeThroughBuff] free space of %s unknown, resend.minfree not applied: %v%s\n",
             dir, r.error().text, RepeatNote(*held));
    }
    return std::nullopt;
  }
  return *r;
}

bool Spool::MakeRoomLocked(SpoolDir& state, const std::string& dir, const std::string& current,
                           uint64_t need, std::string* left) {
  auto cfg = Config();
  const int64_t max_bytes =
      opts_.spool_max_bytes > 0 ? opts_.spool_max_bytes : cfg->resend.maxsize << 20;
  const double minfree = cfg->resend.minfree;
  std::optional<FsSpace> space;
  if (minfree > 0) space = Space(dir);
  auto fits = [&] {
    if (state.bytes + static_cast<int64_t>(need) > max_bytes) return false;
    if (!space || space->total == 0) return true;
    // Free after the write, as a share of the file system.
    const double after = space->avail > need ? static_cast<double>(space->avail - need) : 0.0;
    return after * 100 >= minfree * static_cast<double>(space->total);
  };
  if (fits()) return true;
  // The running total may have drifted from the disk (files removed behind the spool's back):
  // decide on the files as they are.
  CountBytesLocked(state, dir);
  if (fits()) return true;
  auto names = ListDir(dir);
  if (!names) {
    ERRORF("[cache][storeThroughBuff] Find data dir err: %v\n", names.error().text);
    return false;
  }
  std::vector<int64_t> files;
  for (const auto& n : *names) {
    if (auto v = ParseSpoolName(n)) files.push_back(*v);
  }
  std::sort(files.begin(), files.end());
  // Oldest first, whatever the replay is doing: older data never stays at the cost of newer.
  // Only the file being appended to stays.
  std::vector<bool> removed(files.size(), false);
  size_t i = 0;
  for (; i < files.size() && !fits(); ++i) {
    const int64_t f = files[i];
    const std::string name = std::to_string(f);
    if (name == current || GetFileState(name)) continue;
    const std::string path = dir + "/" + name;
    const int64_t samples = UnsentSamples(path);
    const int64_t size = EntrySize(dir, name);
    if (!RemoveLocked(state, dir, name, "storeThroughBuff")) continue;
    SpoolDroppedNum.fetch_add(samples, std::memory_order_relaxed);
    if (space) space->avail += static_cast<uint64_t>(size);
    WARNF("[cache][storeThroughBuff] spool bound reached (resend.maxsize %d bytes, resend.minfree "
          "%v%%): removed the oldest file %s, %d bytes, %d samples%s\n",
          max_bytes, minfree, path, size, samples,
          f == state.replaying ? " (its replay is abandoned)" : "");
    removed[i] = true;
  }
  if (fits()) return true;
  if (left) {
    // What stays: the file being written and files that could not be removed.
    left->clear();
    for (size_t j = 0; j < i; ++j) {
      if (removed[j]) continue;
      const std::string name = std::to_string(files[j]);
      if (!left->empty()) *left += ", ";
      *left += Sprintf("%s (%d bytes%s)", name, EntrySize(dir, name),
                       name == current ? ", being written" : "");
    }
    if (left->empty()) *left = "no file";
  }
  return false;
}

void Spool::Store(const std::string& dir, const std::vector<MetricValue>& batch) {
  if (dir.empty()) {
    // An unset spool directory: never write relative to the root or the working directory.
    SpoolLostNum.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
    if (auto held = lost_log_.Allow("empty")) {
      ERRORF("[cache][startToStore] no spool directory is set (resend.datadir or "
             "resend.datadirgray is empty): %d samples not spooled%s\n",
             batch.size(), RepeatNote(*held));
    }
    return;
  }
  std::lock_guard lock(write_mu_);
  auto cfg = Config();
  SpoolDir& state = Dir(dir);
  int64_t ts = state.storeTimeStamp.load();
  std::optional<std::string> name;
  if (ts != 0 && Now() - ts <= cfg->resend.splittime && DirExists(dir)) {
    name = std::to_string(ts);
  } else {
    // Also when the directory has vanished since the last write: it is made again.
    name = getDataFileName(dir);
  }
  if (!name) {
    SpoolLostNum.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
    return;
  }
  auto path = JoinPath(dir, *name);
  if (path) StoreThroughBuff(*path, batch);
}

std::optional<std::string> Spool::getDataFileName(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  int64_t now = Now();
  std::string name = std::to_string(now);
  if (!DirExists(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir,
             PathError("mkdir", dir, ec.value()));
      return std::nullopt;
    }
  }
  auto names = ListDir(dir);
  if (!names) {
    ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.error().text);
    return std::nullopt;
  }
  std::optional<int64_t> newest;
  for (const auto& n : *names) {
    auto kind = ClassifySpoolEntry(n);
    if (kind == SpoolEntry::kProgress || kind == SpoolEntry::kWriteAhead) continue;
    if (kind == SpoolEntry::kForeign) {
      if (auto note = ForeignEntryNote("write", dir + "/" + n)) {
        ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v%s\n", n, ParseError(n), *note);
      }
      continue;
    }
    auto v = ParseSpoolName(n);
    if (!newest || *v > *newest) newest = v;
  }
  // A directory without spool files (empty, or holding only foreign entries) gets a new file.
  if (newest && now - *newest <= Config()->resend.splittime) return std::to_string(*newest);
  std::string path = *JoinPath(dir, name);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, PathError("open", path, errno));
    return std::nullopt;
  }
  ::close(fd);
  // A progress file left by an earlier file of the same name does not belong to this one.
  ::unlink((path + kProgressSuffix).c_str());
  Dir(dir).storeTimeStamp.store(now);
  return name;
}

void Spool::StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& batch) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (!name.empty()) ModifyFileState(name, true);
  struct Unmark {
    Spool* s;
    const std::string& n;
    ~Unmark() {
      if (!n.empty()) s->ModifyFileState(n, false);
    }
  } unmark{this, name};
  const std::string dir = DirOf(path);
  const int64_t samples = static_cast<int64_t>(batch.size());

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);  // read: the last byte
  if (fd < 0) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", PathError("open", path, errno));
    SpoolLostNum.fetch_add(samples, std::memory_order_relaxed);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buf;
  buf.reserve(batch.size() * 160 + 1);
  // A line cut short by a killed writer stays a line of its own.
  struct stat st;
  off_t size_before = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size_before = st.st_size;
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf.push_back('\n');
  }
  std::vector<size_t> ends;  // end offset of each sample's line, for the error text
  ends.reserve(batch.size());
  for (const auto& m : batch) {
    if (!AppendSpoolLine(buf, m)) {
      // No JSON form (a value that is not finite): the line stays empty.
      ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", SampleText(m),
             Sprintf("json: unsupported value: %v", m.Value));
    }
    ends.push_back(buf.size());
  }

  SpoolDir& state = Dir(dir);
  std::lock_guard lock(state.mu);
  if (state.bytes < 0) CountBytesLocked(state, dir);
  std::string left;
  if (!MakeRoomLocked(state, dir, name, buf.size(), &left)) {
    SpoolDroppedNum.fetch_add(samples, std::memory_order_relaxed);
    if (auto held = drop_log_.Allow(dir)) {
      WARNF("[cache][storeThroughBuff] batch of %d samples (%d bytes) dropped: it does not fit "
            "the spool bounds of %s (resend.maxsize, resend.minfree); left in the directory: "
            "%s%s\n",
            samples, buf.size(), dir, left, RepeatNote(*held));
    }
    return;
  }
  size_t off = 0;
  const int err = WriteAll(fd, buf, &off);
  if (err != 0) {
    // Disk full, quota, file size limit: the batch is lost, and the part of it that reached
    // the file is cut off again so that the file ends with a whole line.
    bool cut = ::ftruncate(fd, size_before) == 0;
    const int cut_err = errno;
    SpoolLostNum.fetch_add(samples, std::memory_order_relaxed);
    if (auto held = lost_log_.Allow("write " + dir)) {
      size_t i = std::upper_bound(ends.begin(), ends.end(), off) - ends.begin();
      std::string sample = batch.empty() ? "" : SampleText(batch[std::min(i, batch.size() - 1)]);
      ERRORF("[cache][storeThroughBuff] Write data: %v error: %v; %d samples lost%s%s\n", sample,
             PathError("write", path, err), samples,
             cut ? "" : Sprintf(", the file keeps a partial line (%v)", PathError("truncate", path, cut_err)),
             RepeatNote(*held));
    }
  }
  if (::fstat(fd, &st) == 0) AddBytesLocked(state, static_cast<int64_t>(st.st_size - size_before));
}
