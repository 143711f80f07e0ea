// The disk spool: batches that could not be delivered, one JSON line per sample, in files
// named by the Unix second of their creation; and their replay, newest file first, in chunks
// of 1000 samples, one call at a time when the path's gate (cache/replay_gate.h) lets it.
//
// A file is appended to while it is the newest of its directory and younger than
// resend.splittime; it becomes eligible for replay once older than that and not being
// written; it is deleted after a complete replay or, unsent, once older than
// resend.retentiontime.
//
// Each directory is bounded: before a batch is appended, the oldest files of the directory
// (never the one being written; the one being replayed in its turn, which the replay then
// abandons) are removed while the batch would take the directory's files beyond
// resend.maxsize or leave less than resend.minfree per cent of its file system free; a batch
// that still does not fit is dropped. Both losses are counted in SpoolDroppedNum. Files that
// reach resend.retentiontime are deleted unsent, logged and counted in SpoolExpiredNum.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cache/replay_gate.h"
#include "cache/sender.h"
#include "cache/spool_files.h"
#include "cache/spool_lines.h"
#include "define/metric_value.h"
#include "log/rate_limit.h"
#include "toolkits/sys/mounts.h"

// Samples that were to be spooled but could not be written (no directory set, the directory
// or the file cannot be made or opened); only grows.
// A write that fails (disk full, quota, file size limit) is cut back to the file's previous
// size and its whole batch counted here.
extern std::atomic<int64_t> SpoolLostNum;
int64_t GetSpoolLostNum();
// Samples removed from the spool to keep its bounds (the lines of each removed file not yet
// acknowledged) or dropped because a batch did not fit (only grows).
extern std::atomic<int64_t> SpoolDroppedNum;
int64_t GetSpoolDroppedNum();
// Samples of spool files deleted unsent because they reached resend.retentiontime (the lines
// not yet acknowledged); only grows.
extern std::atomic<int64_t> SpoolExpiredNum;
int64_t GetSpoolExpiredNum();
// Bytes of spool files across the spool directories that the running spools keep (a
// directory counts from its first write or replay pass).
int64_t GetSpoolBytes();

// The writer's and the replay's state of one spool directory.
struct SpoolDir {
  // Name (creation second) of the file the writer created last in this directory; 0 until
  // the first.
  std::atomic<int64_t> storeTimeStamp{0};
  // Newest eligible file at the start of the latest replay pass of this directory.
  std::atomic<int64_t> LatestFileName{0};

  // Held while the writer makes room and appends, while the replay claims or deletes a file
  // and while the byte total is counted afresh: a file is removed only under it.
  std::mutex mu;
  // Bytes of the directory's spool files: counted by listing the directory (on the first
  // write, and on each replay pass), kept up to date by every write and removal between.
  // -1 until first counted. Guarded by mu.
  int64_t bytes = -1;
  // The file the replay task is reading (0: none). Guarded by mu.
  int64_t replaying = 0;
  // Set when that file was removed while being read (the bounds or the retention took it):
  // the replay abandons it at its next step. Guarded by mu.
  bool replay_abandoned = false;
};

class Spool {
 public:
  static constexpr size_t kChunk = 1000;

  explicit Spool(PipelineOptions opts);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Writer side (spool_writer.cc; called under the ReceiveData lock, and by the stop flush).
  // Appends batch to the current spool file of dir (created when missing). An empty dir
  // spools nothing: the loss is counted in SpoolLostNum and logged (rate-limited).
  void Store(const std::string& dir, const std::vector<MetricValue>& batch);
  // The file to append to, creating a new one when needed; nothing on failure (logged).
  std::optional<std::string> getDataFileName(const std::string& dir);
  // Appends the batch's JSON lines to path in one write, after making room for them in the
  // directory (see above; the caller holds the writer lock). A file whose last line was cut
  // short gets a line feed first, so the torn line never swallows a new one. A failed write
  // is cut back to the file's previous size: the file never keeps part of a batch.
  void StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& batch);

  // Replay side (spool_replay.cc).
  // Eligible spool files of dir, ascending; deletes files older than resend.retentiontime;
  // names that are not whole decimal numbers are logged and left alone.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);
  // Sends a whole file in chunks; true when all of it was sent and the file deleted. A read
  // error ends the file's replay as not sent (the file stays). After each acknowledged chunk
  // the offset of the rest goes to the file's progress file, so a replay cut short (a stop, a
  // kill, a newer file) resumes after the last acknowledged chunk instead of sending the
  // file again from its start.
  bool ReadThroughBuff(const std::string& path, std::stop_token stop = {});
  // Replay send: one call when the path's gate lets it (a non-empty chunk waits for its
  // turn, a minute at most; an empty one costs no call). False when it failed, the turn did
  // not come or stop was requested.
  bool sendData(const std::vector<MetricValue>& samples, bool gray, std::stop_token stop = {});
  // Retries a chunk, each call in its turn, until it is sent (true) or a newer file becomes
  // eligible in dir (false).
  bool persistentSend(const std::vector<MetricValue>& samples, bool gray, const std::string& dir,
                      std::stop_token stop = {});
  // True when the newest eligible file of dir differs from the LatestFileName of dir.
  bool checkLatestFileChange(const std::string& dir);
  // One replay pass over dir (newest first, stopping at the first file not fully sent).
  void ReplayPass(const std::string& dir, std::stop_token stop = {});
  // Start-up: appends the unsettled samples of the write-ahead files that an agent left in dir
  // to the spool of dir and deletes the files. Returns the number for the next segment.
  uint64_t RecoverWriteAhead(const std::string& dir);

  void ModifyFileState(const std::string& name, bool writing) {
    FileStateMap.ModifyFileState(name, writing);
  }
  bool GetFileState(const std::string& name) { return FileStateMap.GetFileState(name); }

  int64_t storeTimeStamp(const std::string& dir) { return Dir(dir).storeTimeStamp.load(); }
  // The byte total of dir's spool files as the spool keeps it (-1: not counted yet).
  int64_t SpoolBytes(const std::string& dir);
  int64_t LatestFileName(const std::string& dir) { return Dir(dir).LatestFileName.load(); }
  int64_t Now() const { return opts_.now(); }
  // The replay gate of the main (gray false) or the gray transfer path; the live sender
  // reports its attempts to it.
  ReplayGate& gate(bool gray) { return gray ? gray_gate_ : main_gate_; }
  const PipelineOptions& options() const { return opts_; }

  FileStateCache FileStateMap;

 private:
  bool SendChunk(const std::vector<MetricValue>& chunk, bool gray, const std::string& dir,
                 std::stop_token stop);
  // sendData; retry: a repeated call of a chunk (counted among the retries).
  bool ReplayCall(const std::vector<MetricValue>& samples, bool gray, std::stop_token stop,
                  bool retry);
  // The state of one directory (made on first use, kept for the life of the Spool).
  SpoolDir& Dir(const std::string& dir);
  // Whether to log an "Invalid file Name" line for the entry now (first time, then a count
  // every few minutes); the note to append.
  std::optional<std::string> ForeignEntryNote(const std::string& where, const std::string& path);
  // Byte bookkeeping of one directory; the caller holds state.mu.
  void CountBytesLocked(SpoolDir& state, const std::string& dir);
  void AddBytesLocked(SpoolDir& state, int64_t delta);
  // Removes a spool file (and its progress file), taking its bytes off the total; false when
  // it could not be removed (logged under `where`).
  bool RemoveLocked(SpoolDir& state, const std::string& dir, const std::string& name,
                    const char* where);
  // Removes the oldest files of dir (not `current`, nor one being written; the one being
  // replayed in its turn) until `need` more bytes fit the directory's bounds, after counting
  // the directory's bytes afresh; false when they still do not fit, with `left` naming the
  // files that stayed.
  bool MakeRoomLocked(SpoolDir& state, const std::string& dir, const std::string& current,
                      uint64_t need, std::string* left = nullptr);
  // Whether the replay of dir's claimed file must stop because the file was removed.
  bool ReplayAbandoned(const std::string& dir);
  // The file system of dir, or nothing when it cannot be read in time (logged).
  std::optional<FsSpace> Space(const std::string& dir);

  PipelineOptions opts_;
  ReplayGate main_gate_;
  ReplayGate gray_gate_;
  std::mutex write_mu_;  // one spool write at a time (the sender and the stop flush)
  std::mutex dirs_mu_;
  std::map<std::string, std::unique_ptr<SpoolDir>> dirs_;  // guarded by dirs_mu_
  LogLimiter foreign_log_;
  LogLimiter lost_log_;
  LogLimiter progress_log_;
  LogLimiter drop_log_;   // batches that did not fit
  LogLimiter space_log_;  // file systems that could not be read
  TimedStatfs statfs_;
};
