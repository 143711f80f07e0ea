// Mounted file systems (/proc/mounts), the configured filter lists, and the capacity of one
// file system (statfs).
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"

namespace re2 {
class RE2;
}

// Compiled RE2 patterns by their text (an invalid pattern compiles to one that is not ok()).
// The lists come from the configuration, so the set is small; when it holds `capacity`
// patterns (reloads with ever new lists) it is emptied before the next one is added. A pattern
// handed out stays valid while its holder keeps it, whatever the cache does meanwhile.
class RegexpCache {
 public:
  explicit RegexpCache(size_t capacity = 4096) : capacity_(capacity) {}
  std::shared_ptr<const re2::RE2> Get(const std::string& pattern);
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> cache_;  // guarded by mu_
};

// Whitelist mode: true when a pattern is found anywhere in text (an empty list gives false).
// Blacklist mode: false when a pattern is found (an empty list gives true). Patterns are RE2
// expressions, searched, not anchored; an invalid pattern matches nothing. Compiled patterns
// are cached, so a call costs one search per pattern.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist);

struct MountFilters {
  std::vector<std::string> device_white, device_black;  // collector.filesys.mountDevice
  std::vector<std::string> point_white, point_black;    // collector.filesys.mountPoint
  std::vector<std::string> fs_white, fs_black;          // collector.filesys.fileSystem

  bool operator==(const MountFilters&) const = default;
};

struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;  // "1" or "0"

  bool operator==(const MountEntry&) const = default;
};

// A field of /proc/mounts with the kernel's octal escapes decoded: "\040" is a blank, "\011" a
// tab, "\012" a line feed, "\134" a backslash. A backslash not followed by three octal digits
// stays as it is.
std::string UnescapeMountField(std::string_view field);

// Parses /proc/mounts (device and mount point decoded, see UnescapeMountField): lines kept by the white lists and not dropped by the black lists; a
// device under /dev is listed once (with the shorter mount point, the first line's read-only
// flag), any other device once per line.
std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilters& filters);
// Reads <proc>/mounts.
Result<std::vector<MountEntry>> ListMountPoint(const HostPaths& host, const MountFilters& filters);

// ListMountPoint for a caller that lists the mounts every pass: the file is read each time, but
// parsed again only when its text or the filters differ from the last pass (mounts change
// rarely, and matching every line against the filter lists costs more than reading the file).
// Not thread-safe: one per caller, under the caller's lock.
class MountList {
 public:
  Result<std::vector<MountEntry>> List(const HostPaths& host, const MountFilters& filters);

 private:
  bool parsed_ = false;
  std::string text_;  // the text last parsed
  MountFilters filters_;
  std::vector<MountEntry> mounts_;
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;  // bytes
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The figures of a file system with blocks b, free blocks f, blocks available to unprivileged
// users a, fragment size s, inodes i and free inodes fi.
DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mount_point,
                               const std::string& read_only, uint64_t b, uint64_t f, uint64_t a,
                               uint64_t s, uint64_t i, uint64_t fi);
struct StatfsBatch;  // calls handed to the worker (mounts.cc)

// statfs(2) with a time limit. The calls of the whole process are served in turn by one
// long-lived worker thread (the disk collector and the spool share it). A call that does not
// answer within the limit fails with Errc::kTimeout and is left to its worker, which the kernel
// may hold for good; a fresh worker serves the calls after it. A call queued behind another
// caller's waits for it, at most that call's own limit. Until the abandoned call has
// returned, the same path fails at once (Errc::kUnavailable, "statfs ... still pending"), so a
// hung mount holds at most one thread.
class TimedStatfs {
 public:
  using StatFn = std::function<int(const char* path, struct statfs* out)>;
  // fn replaces statfs(2) (tests); empty means statfs(2).
  explicit TimedStatfs(StatFn fn = {});

  Result<struct statfs> Stat(const std::string& path, std::chrono::milliseconds limit);
  // One answer per path, in order, handed to the worker at once (one wake-up for a whole
  // collector pass); each call has limit from the moment it starts.
  std::vector<Result<struct statfs>> StatEach(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds limit);
  // StatEach in two halves: Begin hands the calls to the worker and returns at once; Finish
  // waits for their answers. What the caller does in between overlaps the worker's wake-up and
  // calls. A path named twice in one batch is asked once.
  std::shared_ptr<StatfsBatch> Begin(const std::vector<std::string>& paths,
                                     std::chrono::milliseconds limit);
  std::vector<Result<struct statfs>> Finish(const std::shared_ptr<StatfsBatch>& batch);
  // Paths of this object whose call has not returned yet (queued, running or abandoned).
  size_t Pending() const;

  // The pending paths of one object, shared with its calls, which may outlive it.
  struct Shared {
    std::mutex mu;
    std::set<std::string> pending;  // guarded by mu
  };

 private:
  StatFn fn_;
  std::shared_ptr<Shared> shared_;
};

// The figures of one statfs answer.
DeviceUsage DeviceUsageFromStatfs(const std::string& device, const std::string& mount_point,
                                  const std::string& read_only, const struct statfs& st);

// statfs of the mount point (below host.root).
Result<DeviceUsage> BuildDeviceUsage(const HostPaths& host, const std::string& device,
                                     const std::string& mount_point,
                                     const std::string& read_only);
