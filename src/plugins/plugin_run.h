// One run of one plugin: make its files present and verified in the plugin directory
// (downloading them when missing or different), run the first one with a time limit, decode
// what it prints and send the samples upstream. Also the per-plugin latency and failure
// numbers the gauge exporter publishes, and the count of decoded records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "grpc/heartbeat_types.h"
#include "grpc/transfer.h"

// Where a run reads its settings (at each use) and sends its samples.
struct PluginEnv {
  std::function<std::string()> dir;   // plugin.dir
  std::function<std::string()> ip;    // the configured ip
  std::function<bool()> gray;         // transfer.gray is set
  std::function<void(const std::vector<MetricValue>&)> update;       // main transfer, attempt 0
  std::function<void(const std::vector<MetricValue>&)> update_gray;  // gray transfer
  std::function<void(const std::vector<StringMetricValue>&)> string_update;
  std::function<std::string()> ca_file;  // tls.ca_file for https downloads (unset: none)
};

// Output kept per run; a plugin that prints more is killed and its run fails.
inline constexpr size_t kPluginMaxStdout = 4 << 20;
inline constexpr size_t kPluginMaxStderr = 64 << 10;
// Largest file a download accepts.
inline constexpr int64_t kPluginMaxFileBytes = 16 << 20;

// True for one plain path component: not empty, no "/", not "." or "..", no control character.
bool ValidPluginFileName(std::string_view name);
// dir and name joined with exactly one "/" between them.
std::string PluginPath(const std::string& dir, const std::string& name);
// name with everything but unreserved URL characters percent-encoded.
std::string PercentEncode(std::string_view name);
// Creates dir and its missing parents with mode 0755 (an existing directory is fine).
Status MakePluginDir(const std::string& dir);
// The directory plugins are run from and deleted in: plugin.dir canonicalised (CanonicalPath),
// created when missing, and refused when it is the root directory in any spelling, is not a
// directory, or is not owned by the agent's user or is writable by group or others (anyone
// else could then swap a verified file).
Result<std::string> UsablePluginDir(const std::string& configured);

// Runs and sync passes take the files of the plugin directory in turns: a run holds the locks
// of its files from their check until its child has ended, so it executes the bytes whose
// digest it verified even when another item names the same file with another digest; the
// stale-file sweep deletes only files it can lock at once. Locks are taken in path order.
class PluginFileLocks {
 public:
  explicit PluginFileLocks(std::vector<std::string> paths);  // waits for every lock
  // The lock of one path if it is free now, else nothing.
  static std::optional<PluginFileLocks> TryLock(const std::string& path);
  PluginFileLocks(PluginFileLocks&&) = default;
  PluginFileLocks& operator=(PluginFileLocks&&) = default;

 private:
  PluginFileLocks() = default;
  std::vector<std::unique_lock<std::mutex>> held_;
};

// A download of name is written to ".<name>.download-XXXXXX" in the plugin directory first. The
// file name such a temporary file stands for, or nothing when temp_name is not one.
std::optional<std::string> DownloadTempTarget(std::string_view temp_name);
// A temporary download file younger than this may still be written to (a download is limited to
// 5 s, plus the fetch helper's start); an older one is left over from an agent that was killed.
inline constexpr std::chrono::seconds kDownloadTempMaxAge{60};

// Fetches one file into a new temporary file of dir (created exclusively) and returns that
// file's path; the caller verifies it and renames it into place, or removes it. With ca_file,
// an https server is checked against the CA certificates of that PEM file instead of the
// system's.
Result<std::string> downloadScript(const std::string& domain, const std::string& dir,
                                   const std::string& name, const std::string& ca_file = {});
// Makes dir/name present with digest md5 (compared without regard to letter case),
// downloading it when missing or different; a downloaded file replaces the old one only after
// its digest matched, with mode 0755. A name that is not one plain path component fails
// before any file access.
Status checkScript(const std::string& domain, const std::string& dir, const std::string& name,
                   const std::string& md5, const std::string& ca_file = {});

// The time limit of a run: ScriptTimeout, or 30 s when it is not above 0.
int64_t PluginTimeLimitSeconds(const MonitorItem& item);
// One complete run; never concurrently for the same item.
void PluginRun(const MonitorItem& item, const PluginEnv& env);

// The sample "sys.host.plugin.timeout" for item (tags "plugin=<MetricName>").
MetricValue generatePluginTimeoutPoint(const MonitorItem& item, int64_t timestamp, double value,
                                       const std::string& ip);
// Sends the time-out sample with value 0 and the current time alone; the result is ignored.
void sendTimeoutPoint(const MonitorItem& item, const PluginEnv& env);

void updateLatency(int64_t start_ns, const MonitorItem& item);
void updateFailedNum(const MonitorItem& item);
// Copies of the maps keyed by ScriptName: last latency (ms), largest latency (ms), failed runs.
std::map<std::string, int64_t> GetCurrentLatencyMap();
std::map<std::string, int64_t> GetMaxLantencyMap();
std::map<std::string, int64_t> GetFailedNumMap();

// Records decoded from outputs of report type 0 since start-up.
extern std::atomic<int64_t> PluginProcesNum;
