#include "cache/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "cache/write_ahead.h"
#include "common/format.h"
#include "common/file/file.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "toolkits/tail/lines.h"

std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> SpoolLostNum{0};
std::atomic<int64_t> SpoolDroppedNum{0};
std::atomic<int64_t> SpoolExpiredNum{0};

namespace {
// The sum of the byte totals of every directory of every Spool (changed by their deltas).
std::atomic<int64_t> spool_bytes_total{0};
}  // namespace

int64_t GetUnmarshalFailedNum() { return UnmarshalFailedNum.load(std::memory_order_relaxed); }
int64_t GetSpoolLostNum() { return SpoolLostNum.load(std::memory_order_relaxed); }
int64_t GetSpoolDroppedNum() { return SpoolDroppedNum.load(std::memory_order_relaxed); }
int64_t GetSpoolExpiredNum() { return SpoolExpiredNum.load(std::memory_order_relaxed); }
int64_t GetSpoolBytes() { return spool_bytes_total.load(std::memory_order_relaxed); }

namespace {

// System error texts in the usual lower-case form ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string PathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// The sample's default text form in log lines: &{Metric Endpoint Tags Value Timestamp
// MetricType Frequency}.
std::string SampleText(const MetricValue& m) {
  return Sprintf("&{%v %v %v %v %v %v %v}", m.Metric, m.Endpoint, m.Tags, m.Value, m.Timestamp,
                 m.MetricType, m.Frequency);
}

// Reads a directory's entry names in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return Error(Errc::kIo, PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  if (errno != 0) return Error(Errc::kIo, PathError("readdirent", dir, errno));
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

// Undecodable lines are logged by their first bytes only: a garbage file must not end up in
// the log whole.
constexpr size_t kLoggedLineBytes = 200;

// The progress of a spool file: the offset of its first unacknowledged line, when the
// progress file holds one that fits the file (inside it, just after a line feed).
uint64_t ReadProgress(int fd, const std::string& progress_path) {
  auto text = ToTrimString(progress_path);
  if (!text) return 0;
  uint64_t off = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), off);
  if (r.ec != std::errc{} || r.ptr != text->data() + text->size() || off == 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || off > static_cast<uint64_t>(st.st_size)) return 0;
  char before = 0;
  if (::pread(fd, &before, 1, static_cast<off_t>(off - 1)) != 1 || before != '\n') return 0;
  return off;
}

// The samples a spool file still holds: its lines after the acknowledged part.
int64_t UnsentSamples(const std::string& path) {
  uint64_t from = 0;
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

// Time limit of one free-space reading: a hung file system must not hold the writer long.
constexpr std::chrono::milliseconds kStatfsLimit{2000};

void RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", PathError("remove", path, errno));
  }
}

}  // namespace

bool AppendSpoolLine(std::string& out, const MetricValue& m) {
  bool ok = AppendMetricValueJson(out, m);
  out.push_back('\n');
  return ok;
}

SpoolEntry ClassifySpoolEntry(std::string_view name) {
  if (ParseSpoolName(name)) return SpoolEntry::kSpool;
  if (name.substr(0, std::string_view(WriteAhead::kPrefix).size()) == WriteAhead::kPrefix) {
    std::string_view rest = name;
    for (std::string_view suffix : {std::string_view(".tmp"), std::string_view(kProgressSuffix)}) {
      if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
        rest.remove_suffix(suffix.size());
      }
    }
    if (WriteAhead::SegmentNumber(rest) > 0) return SpoolEntry::kWriteAhead;
    return SpoolEntry::kForeign;
  }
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
  if (name.empty() || name.size() > 19) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec != std::errc{} || r.ptr != name.data() + name.size()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------------------------
// FileStateCache

FileStateCache::FileStateCache(std::function<int64_t()> now, int64_t ttl, int64_t purge_every)
    : now_(std::move(now)), ttl_(ttl), purge_every_(purge_every) {}

void FileStateCache::PurgeLocked(int64_t now) {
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
  if (it == entries_.end() || it->second.expires <= now) return false;
  std::lock_guard l(it->second.state->lock);
  return it->second.state->IsWriting;
}

size_t FileStateCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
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

// ---------------------------------------------------------------------------------------------
// Spool

Spool::Spool(PipelineOptions opts)
    : FileStateMap([now = opts.now] { return now ? now() : static_cast<int64_t>(::time(nullptr)); }),
      opts_(WithDefaults(std::move(opts))) {}

Spool::~Spool() {
  // The process-wide total counts the directories of running spools only.
  std::lock_guard lock(dirs_mu_);
  for (auto& [dir, state] : dirs_) {
    std::lock_guard l(state->mu);
    if (state->bytes > 0) spool_bytes_total.fetch_sub(state->bytes, std::memory_order_relaxed);
  }
}

int64_t Spool::SpoolBytes(const std::string& dir) {
  SpoolDir& state = Dir(dir);
  std::lock_guard l(state.mu);
  return state.bytes;
}

void Spool::AddBytesLocked(SpoolDir& state, int64_t delta) {
  int64_t before = std::max<int64_t>(state.bytes, 0);
  int64_t after = std::max<int64_t>(before + delta, 0);
  state.bytes = after;
  spool_bytes_total.fetch_add(after - before, std::memory_order_relaxed);
}

void Spool::CountBytesLocked(SpoolDir& state, const std::string& dir) {
  int64_t sum = 0;
  if (DirExists(dir)) {
    auto names = ListDir(dir);
    if (!names) return;  // keep the running total; the next pass counts again
    for (const auto& n : *names) {
      if (ClassifySpoolEntry(n) == SpoolEntry::kSpool) sum += EntrySize(dir, n);
    }
  }
  int64_t before = std::max<int64_t>(state.bytes, 0);
  state.bytes = sum;
  spool_bytes_total.fetch_add(sum - before, std::memory_order_relaxed);
}

bool Spool::RemoveLocked(SpoolDir& state, const std::string& dir, const std::string& name,
                         const char* where) {
  const std::string path = dir + "/" + name;
  int64_t size = EntrySize(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ERRORF("[cache][%s]  remove file err: %v\n", where, PathError("remove", path, errno));
    return false;
  }
  if (state.bytes >= 0) AddBytesLocked(state, -size);
  RemoveIfPresent(path + kProgressSuffix);
  if (state.replaying != 0 && name == std::to_string(state.replaying)) {
    state.replay_abandoned = true;
  }
  return true;
}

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

bool Spool::PauseMillis(std::stop_token stop, int64_t unit_millis) {
  // unit_millis thousandths of a pause unit
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.pause_unit * unit_millis) /
           1000;
  if (d.count() <= 0) return !stop.stop_requested();
  return SleepFor(stop, d);
}

SpoolDir& Spool::Dir(const std::string& dir) {
  std::lock_guard lock(dirs_mu_);
  auto& d = dirs_[dir];
  if (!d) d = std::make_unique<SpoolDir>();
  return *d;
}

std::optional<std::string> Spool::ForeignEntryNote(const std::string& where,
                                                   const std::string& path) {
  auto held = foreign_log_.Allow(where + " " + path);
  if (!held) return std::nullopt;
  return RepeatNote(*held);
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

std::vector<int64_t> Spool::getFileNameArr(int64_t now, const std::string& dir) {
  std::vector<int64_t> out;
  if (dir.empty() || !DirExists(dir)) return out;
  auto names = ListDir(dir);
  if (!names) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.error().text);
    return out;
  }
  auto cfg = Config();
  std::vector<std::string> progress;
  std::vector<std::string> kept;  // spool files still present after the scan
  for (const auto& n : *names) {
    const std::string path = *JoinPath(dir, n);
    auto kind = ClassifySpoolEntry(n);
    if (kind == SpoolEntry::kProgress) {
      progress.push_back(n);
      continue;
    }
    if (kind == SpoolEntry::kWriteAhead) continue;  // the sample queue's, not replayed
    if (kind == SpoolEntry::kForeign) {
      if (auto note = ForeignEntryNote("scan", path)) {
        ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v%s\n", n, ParseError(n), *note);
      }
      continue;
    }
    auto v = ParseSpoolName(n);
    int64_t age = now - *v;
    if (age > cfg->resend.retentiontime) {
      // Deleted unsent: a loss, logged and counted like the bounds' removals.
      SpoolDir& state = Dir(dir);
      std::lock_guard lock(state.mu);
      const int64_t samples = UnsentSamples(path);
      const int64_t size = EntrySize(dir, n);
      if (!RemoveLocked(state, dir, n, "getFileNameArr")) {
        kept.push_back(n);
        continue;
      }
      SpoolExpiredNum.fetch_add(samples, std::memory_order_relaxed);
      WARNF("[cache][getFileNameArr] spool file %s expired (older than resend.retentiontime, "
            "%d s): removed unsent, %d bytes, %d samples not acknowledged%s\n",
            path, cfg->resend.retentiontime, size, samples,
            *v == state.replaying ? " (its replay is abandoned)" : "");
      continue;
    }
    kept.push_back(n);
    if (!GetFileState(n) && age > cfg->resend.splittime) out.push_back(*v);
  }
  // Progress files whose spool file is gone (deleted, or a replay killed between the two
  // removals) are dropped.
  for (const auto& p : progress) {
    std::string owner = p.substr(0, p.find('.'));
    bool temp = p.size() > owner.size() + std::string_view(kProgressSuffix).size();
    if (temp || !std::binary_search(kept.begin(), kept.end(), owner)) {
      ::unlink(JoinPath(dir, p)->c_str());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::sendData(const std::vector<MetricValue>& samples, bool gray, std::stop_token stop) {
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      (gray ? TransferGrayRetryNum : TransferRetryNum).fetch_add(1, std::memory_order_relaxed);
      if (!PauseMillis(stop, int64_t{RandInt(k == 1 ? 5 : 30)} * 1000)) return false;
    }
    Status st = gray ? opts_.sender.UpdateGary(samples) : opts_.sender.Update(samples, k);
    if (st) return true;
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", k,
           gray ? "gray" : "");
  }
  return false;
}

bool Spool::ReplayAbandoned(const std::string& dir) {
  SpoolDir& state = Dir(dir);
  std::lock_guard lock(state.mu);
  return state.replay_abandoned;
}

bool Spool::checkLatestFileChange(const std::string& dir) {
  auto names = getFileNameArr(Now(), dir);
  if (names.empty()) return false;
  return names.back() != Dir(dir).LatestFileName.load();
}

bool Spool::persistentSend(const std::vector<MetricValue>& samples, bool gray, int pause_bound,
                           const std::string& dir, std::stop_token stop) {
  while (!checkLatestFileChange(dir) && !ReplayAbandoned(dir)) {
    {
      // A long outage keeps this loop going for good: keep the byte total true to the disk.
      SpoolDir& state = Dir(dir);
      std::lock_guard lock(state.mu);
      CountBytesLocked(state, dir);
    }
    if (!PauseMillis(stop, int64_t{RandInt(pause_bound)} * 1000)) return false;
    if (ReplayAbandoned(dir)) return false;
    if (sendData(samples, gray, stop)) return true;
  }
  return false;
}

bool Spool::SendChunk(const std::vector<MetricValue>& chunk, bool gray, const std::string& dir,
                      std::stop_token stop) {
  return sendData(chunk, gray, stop) || (!stop.stop_requested() &&
                                         persistentSend(chunk, gray, kPauseBound, dir, stop));
}

bool Spool::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  // Read-only: replay never writes a spool file, it only deletes it when done.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff]  br err: %v\n", PathError("open", path, errno));
    return false;
  }
  const std::string progress = path + kProgressSuffix;
  const uint64_t start = ReadProgress(fd, progress);
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    ::close(fd);
    ERRORF("[cache][ReadThroughBuff]  br err: %v\n", PathError("seek", path, errno));
    return false;
  }
  SpoolReader reader(fd, start);
  const std::string dir = DirOf(path);
  bool gray = path.find("gray") != std::string::npos;
  std::vector<MetricValue> chunk;
  chunk.reserve(kChunk);
  for (;;) {
    chunk.clear();
    auto state = reader.Fill(chunk, kChunk);
    if (state == SpoolReader::State::kError) {
      // The file stays; the next pass resumes after its last acknowledged chunk.
      ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", "read " + path + ": " + reader.error());
      return false;
    }
    if (state == SpoolReader::State::kEnd) break;
    if (!SendChunk(chunk, gray, dir, stop)) return false;
    // A file removed meanwhile (spool bounds, retention) is not followed any further.
    if (ReplayAbandoned(dir)) return false;
    // Acknowledged: a later replay of this file starts after it.
    if (auto st = WriteFileAtomic(progress, std::to_string(reader.offset()) + "\n"); !st) {
      if (auto held = progress_log_.Allow()) {
        ERRORF("[cache][ReadThroughBuff] write progress err: %v%s\n", st.error().text,
               RepeatNote(*held));
      }
    }
    if (chunk.size() == kChunk && !PauseMillis(stop, int64_t{RandInt(kPauseBound)} * 1000)) {
      return false;
    }
  }
  // The last chunk, possibly empty.
  if (!SendChunk(chunk, gray, dir, stop)) return false;
  {
    SpoolDir& state = Dir(dir);
    std::lock_guard lock(state.mu);
    if (state.replay_abandoned) return false;
    RemoveLocked(state, dir, path.substr(path.rfind('/') + 1), "ReadThroughBuff");
  }
  PauseMillis(stop, int64_t{RandInt(kPauseBound)} * 1000);
  PauseMillis(stop, RandInt(1000));
  return true;
}

uint64_t Spool::RecoverWriteAhead(const std::string& dir) {
  uint64_t next = 1;
  if (dir.empty() || !DirExists(dir)) return next;
  auto names = ListDir(dir);
  if (!names) {
    ERRORF("[cache][RecoverWriteAhead] Find data dir err: %v\n", names.error().text);
    return next;
  }
  std::vector<uint64_t> segments;
  for (const auto& n : *names) {
    if (uint64_t k = WriteAhead::SegmentNumber(n)) segments.push_back(k);
  }
  std::sort(segments.begin(), segments.end());
  size_t moved = 0;
  for (uint64_t k : segments) {
    next = std::max(next, k + 1);
    const std::string path = dir + "/" + WriteAhead::kPrefix + std::to_string(k);
    const std::string progress = path + kProgressSuffix;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ERRORF("[cache][RecoverWriteAhead] %v\n", PathError("open", path, errno));
      continue;
    }
    const uint64_t start = ReadProgress(fd, progress);
    if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
      ERRORF("[cache][RecoverWriteAhead] %v\n", PathError("seek", path, errno));
      ::close(fd);
      continue;
    }
    SpoolReader reader(fd, start);
    std::vector<MetricValue> chunk;
    bool ok = true;
    for (;;) {
      chunk.clear();
      auto state = reader.Fill(chunk, kChunk);
      if (!chunk.empty()) {
        Store(dir, chunk);
        moved += chunk.size();
      }
      if (state == SpoolReader::State::kError) {
        ERRORF("[cache][RecoverWriteAhead] read %s: %v\n", path, reader.error());
        ok = false;
      }
      if (state != SpoolReader::State::kMore) break;
    }
    if (ok) {
      RemoveIfPresent(path);
      RemoveIfPresent(progress);
    }
  }
  // Temporary progress files of a killed writer.
  for (const auto& n : *names) {
    if (ClassifySpoolEntry(n) == SpoolEntry::kWriteAhead && n.size() > 4 &&
        n.substr(n.size() - 4) == ".tmp") {
      RemoveIfPresent(dir + "/" + n);
    }
  }
  if (!segments.empty()) {
    INFOF("[cache][RecoverWriteAhead] %d samples that the agent had accepted and not delivered "
          "before it ended moved from %d write-ahead files of %s to the spool\n",
          moved, segments.size(), dir);
  }
  return next;
}

void Spool::ReplayPass(const std::string& dir, std::stop_token stop) {
  auto names = getFileNameArr(Now(), dir);
  SpoolDir& state = Dir(dir);
  if (!dir.empty()) {
    std::lock_guard lock(state.mu);
    CountBytesLocked(state, dir);
  }
  if (names.empty()) return;
  state.LatestFileName.store(names.back());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (stop.stop_requested()) return;
    auto path = JoinPath(dir, std::to_string(*it));
    if (!path) return;
    {
      // Claimed under the directory lock: the writer removes no file it sees claimed, and
      // a file it removed before is skipped here.
      std::lock_guard lock(state.mu);
      struct stat st;
      if (::stat(path->c_str(), &st) != 0) continue;
      state.replaying = *it;
      state.replay_abandoned = false;
    }
    bool sent = ReadThroughBuff(*path, stop);
    {
      std::lock_guard lock(state.mu);
      state.replaying = 0;
      state.replay_abandoned = false;
    }
    if (!sent) return;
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
