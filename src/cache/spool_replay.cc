// The spool's replay side: the eligible files and their retention, the replay pass over a
// directory, the sends of its chunks, and the recovery of the write-ahead files at a start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cache/spool.h"
#include "common/file/file.h"
#include "config/config.h"
#include "grpc/stats.h"
#include "log/log.h"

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
  return ReplayCall(samples, gray, stop, false);
}

bool Spool::ReplayCall(const std::vector<MetricValue>& samples, bool gray, std::stop_token stop,
                       bool retry) {
  ReplayGate& g = gate(gray);
  if (!samples.empty()) {
    // A turn that does not come within a minute lets the pass look at the directory again
    // (retention, a newer file to send first) before it waits on.
    const auto look_again =
        std::max<std::chrono::milliseconds>(opts_.pause_unit * 60, std::chrono::milliseconds(10));
    if (!g.WaitForTurn(stop, look_again)) return false;
    g.Called();
  }
  if (retry) (gray ? TransferGrayRetryNum : TransferRetryNum).fetch_add(1, std::memory_order_relaxed);
  Status st = gray ? opts_.sender.UpdateGary(samples) : opts_.sender.Update(samples, retry ? 1 : 0);
  if (st) return true;
  ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", retry ? 1 : 0,
         gray ? "gray" : "");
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

bool Spool::persistentSend(const std::vector<MetricValue>& samples, bool gray,
                           const std::string& dir, std::stop_token stop) {
  while (!checkLatestFileChange(dir) && !ReplayAbandoned(dir)) {
    {
      // A long outage keeps this loop going for good: keep the byte total true to the disk.
      SpoolDir& state = Dir(dir);
      std::lock_guard lock(state.mu);
      CountBytesLocked(state, dir);
    }
    if (stop.stop_requested() || ReplayAbandoned(dir)) return false;
    if (ReplayCall(samples, gray, stop, true)) return true;
  }
  return false;
}

bool Spool::SendChunk(const std::vector<MetricValue>& chunk, bool gray, const std::string& dir,
                      std::stop_token stop) {
  return sendData(chunk, gray, stop) ||
         (!stop.stop_requested() && persistentSend(chunk, gray, dir, stop));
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
  }
  // The last chunk, possibly empty.
  if (!SendChunk(chunk, gray, dir, stop)) return false;
  {
    SpoolDir& state = Dir(dir);
    std::lock_guard lock(state.mu);
    if (state.replay_abandoned) return false;
    RemoveLocked(state, dir, path.substr(path.rfind('/') + 1), "ReadThroughBuff");
  }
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
    if (uint64_t k = WriteAheadSegmentNumber(n)) segments.push_back(k);
  }
  std::sort(segments.begin(), segments.end());
  size_t moved = 0;
  for (uint64_t k : segments) {
    next = std::max(next, k + 1);
    const std::string path = dir + "/" + kWriteAheadPrefix + std::to_string(k);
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
