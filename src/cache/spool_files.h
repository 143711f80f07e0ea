// The entries of a spool directory, and the file operations that the spool's writer and its
// replay share. A spool directory holds spool files named by the Unix second of their creation
// ("1700000000"), the replay progress of each ("1700000000.sent": the byte offset of its first
// line not yet acknowledged) and the parts of the sample queue's write-ahead file ("wal.3").
// FileStateCache marks the files being written: the replay and the bounds leave them alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct FileStateLock {
  std::mutex lock;
  bool IsWriting = false;  // guarded by lock
  std::string FileName;
};

// File name -> FileStateLock, each entry expiring `ttl` seconds after its last update; expired
// entries are purged every `purge_every` seconds.
class FileStateCache {
 public:
  FileStateCache(std::function<int64_t()> now, int64_t ttl = 3600, int64_t purge_every = 36000);

  void ModifyFileState(const std::string& name, bool writing);
  // False when the name has no unexpired entry.
  bool GetFileState(const std::string& name);
  size_t size();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    int64_t expires = 0;
  };
  void PurgeLocked(int64_t now);

  std::function<int64_t()> now_;
  const int64_t ttl_, purge_every_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int64_t last_purge_ = 0;                // guarded by mu_
};

// What a directory entry of a spool directory is: a spool file ("1700000000"), the replay
// progress of one ("1700000000.sent", and its temporary "1700000000.sent.tmp"), a part of the
// sample queue's write-ahead file ("wal.3", "wal.3.sent", "wal.3.sent.tmp"), or something
// else (logged and left alone).
enum class SpoolEntry { kSpool, kProgress, kWriteAhead, kForeign };
SpoolEntry ClassifySpoolEntry(std::string_view name);
// The progress file of a spool file: the byte offset of its first line not yet acknowledged.
inline constexpr char kProgressSuffix[] = ".sent";
// The segments of the sample queue's write-ahead file (cache/write_ahead.h): "wal.<n>".
inline constexpr char kWriteAheadPrefix[] = "wal.";
// The number of a segment name ("wal.12" -> 12), 0 for any other name.
uint64_t WriteAheadSegmentNumber(std::string_view name);

// Reads a decimal spool file name ("1700000000"); nothing for anything else.
std::optional<int64_t> ParseSpoolName(std::string_view name);

// The progress of a spool file (fd, open for reading): the offset of its first unacknowledged
// line, when the progress file holds one that fits the file (inside it, just after a line
// feed); 0 otherwise.
uint64_t ReadProgress(int fd, const std::string& progress_path);
// The samples a spool file still holds: its lines after the acknowledged part.
int64_t UnsentSamples(const std::string& path);

// System error texts in the usual lower-case form ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <error text>".
std::string PathError(const char* op, const std::string& path, int err);
// The error text of a directory entry that is not a decimal spool file name.
std::string ParseError(const std::string& name);

// Reads a directory's entry names in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir);
bool DirExists(const std::string& dir);
// The directory part of a spool file path.
std::string DirOf(const std::string& path);
// The size of an entry of dir; 0 when it is gone.
int64_t EntrySize(const std::string& dir, const std::string& name);
// Removes a file; a failure other than its absence is logged.
void RemoveIfPresent(const std::string& path);
