// Follows a log file by name, as `tail -F` does, across rotation and truncation.
//
// Lines are delivered in order, without their line feeds, numbered from 1 since the file was
// opened. Only complete lines are delivered: a line written in pieces waits for its line feed.
// The follower sleeps until inotify reports a change of the file or of its name in the
// directory; it never polls the file.
//  - The name is renamed or deleted (rotation): the open file is read on, since its writer may
//    still append to it, until a file of that name appears. Then the rest of the old file is
//    delivered (an unterminated last line as a line of its own) and the new file is followed
//    from its first byte.
//  - The file shrinks, or its first line changed (truncation, also when the file grew past
//    the old end before the follower looked): the rest is delivered likewise and the file is
//    reopened from its first byte.
//  - The name does not exist: logged once, then waited for.
// Only a directory that does not exist is looked for again on a timer, since it cannot be
// watched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

class FileFollower {
 public:
  enum class Open {
    kExisting,  // the first open of a file that existed when Run began
    kNew,       // a file that appeared, or replaced the followed one, while Run was running
  };

  struct Sink {
    // A file was opened; the next line is its line 1.
    std::function<void(Open)> opened;
    // The complete lines read at one time, in order; lines[0] has the number first. The views
    // are valid during the call only. Returning false ends Run.
    std::function<bool(int64_t first, const std::vector<std::string_view>& lines)> lines;
  };

  struct Options {
    size_t read_size = 16 * 1024;
    // Lines are delivered when everything readable was read, or every batch_size bytes of a
    // longer backlog.
    size_t batch_size = 256 * 1024;
    // A line that grows beyond this many bytes without a line feed is counted and skipped
    // (logged), so that a writer without line feeds cannot fill the memory.
    size_t max_line = 1024 * 1024;
    // Pause between looks for a directory that does not exist.
    std::chrono::milliseconds dir_retry{5000};
  };

  FileFollower(std::string path, Options opts);
  explicit FileFollower(std::string path) : FileFollower(std::move(path), Options{}) {}
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Follows until stop is requested (Ok) or the sink ends it (Ok). An error when inotify
  // cannot be set up.
  Status Run(std::stop_token stop, const Sink& sink);

 private:
  bool WatchDir();
  void TryOpen(const Sink& sink);
  void CloseFile();
  // Reads what the file holds beyond pos_ and delivers the complete lines. False when the
  // sink ended following.
  bool ReadAvailable(const Sink& sink);
  bool DeliverBuffered(const Sink& sink);
  // Delivers an unterminated last line of the file being left. False when the sink ended.
  bool FinishFile(const Sink& sink);
  // Reads new data and notices rotation or truncation. False when the sink ended following.
  bool Check(const Sink& sink);
  // Reads the queued inotify events; true when one concerns the followed file.
  bool DrainEvents();
  // Keeps the file's first bytes (up to the first line feed, at most kHeadBytes) out of what
  // was just read at offset `at`.
  void NoteHead(const char* data, size_t n, int64_t at);
  // True when the open file no longer starts with the bytes noted.
  bool HeadChanged();

  static constexpr size_t kHeadBytes = 1024;

  const std::string path_;
  Options opts_;
  std::string dir_, base_;

  int inotify_ = -1;
  int wake_ = -1;       // eventfd written when a stop is requested
  int dir_wd_ = -1;
  int file_wd_ = -1;
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;  // of the open file
  int64_t pos_ = 0;             // bytes read from the open file
  int64_t number_ = 0;          // lines delivered or skipped since the open
  std::string buf_;             // bytes read and not yet delivered
  size_t buffered_ = 0;         // bytes read since the last delivery
  bool skipping_ = false;       // inside a line longer than max_line
  std::string head_;            // the open file's first bytes as read (NoteHead)
  bool head_done_ = false;      // head_ holds the first line feed or kHeadBytes
  std::vector<std::string_view> batch_;

  bool existed_at_start_ = false;
  bool opened_once_ = false;
  bool missing_logged_ = false;
  bool gone_logged_ = false;
  bool dir_missing_logged_ = false;
  bool open_error_logged_ = false;
};
