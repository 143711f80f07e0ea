// The configuration record, loaded from one JSON file and replaced whole on reload.
//
// Readers take a snapshot with Config() and keep using it for the operation at hand. The few
// values that running tasks rewrite in place (ip, zk, transfer.ns, the intervals,
// log.logretention) are SharedString / std::atomic members: a reader always sees a whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

// A string that one task may rewrite while others read it.
class SharedString {
 public:
  SharedString() = default;
  SharedString(const SharedString&) = delete;
  SharedString& operator=(const SharedString&) = delete;
  std::string Get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Set(std::string v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;  // guarded by mu_
};

struct PluginConfig {
  std::string dir;
  std::string wget;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  SharedString ns;
  std::string gray;
  bool enabled = false;
  std::atomic<int64_t> interval{0};
  int64_t timeout = 0;
  std::string token;  // secret: never logged, masked in dumps
};

struct IntervalConfig {
  std::atomic<int64_t> cpu{0};
  std::atomic<int64_t> net{0};
  std::atomic<int64_t> mem{0};
  std::atomic<int64_t> load{0};
  std::atomic<int64_t> diskio{0};
  std::atomic<int64_t> agent{0};
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  std::atomic<int64_t> logretention{0};
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct FilterList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  FilterList diskstats_device_name;      // collector.diskstats.deviceName
  FilterList filesys_file_system;        // collector.filesys.fileSystem
  FilterList filesys_mount_device;       // collector.filesys.mountDevice
  FilterList filesys_mount_point;        // collector.filesys.mountPoint
  // collector.kernellog.maxhits: samples of value 1 that one kernel-log rule gives per
  // collection at most; further hits are counted and logged once per collection.
  int64_t kernellog_maxhits = 1000;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // Address of the bare-metal listener for mini hosts ("" = no listener).
  std::string baremetal_ip = "192.168.101.1";
  // The file holding the control routes' bearer token ("": auth_token beside the
  // configuration file). The path may be shown; the token never is.
  std::string auth_token_file;
  // GET /api/health fails its transfer check once batches have been due this many seconds
  // without one being acknowledged.
  int64_t health_send_age = 300;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResendConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  // Bounds of each spool directory: its files take at most maxsize megabytes, and a write
  // must leave minfree per cent of the directory's file system free (0: no free-space bound).
  int64_t maxsize = 1024;
  double minfree = 5;
  // Replay after an outage of the transfer service: a random wait of up to replay_spread
  // seconds once the live sends succeed again (and after the start), then one call per
  // replay_pace seconds ± 50 %.
  int64_t replay_spread = 300;
  int64_t replay_pace = 20;
};

// TLS to the upstream services (transfer, gray transfer, heartbeat). The files are read and
// checked by the loader (config/tls_files.h); their contents are kept here, so a reload that
// installs new files takes effect for the connections made after it.
struct TlsConfig {
  bool enabled = false;      // every upstream connection uses TLS; no plain-text fallback
  std::string ca_file;       // PEM roots to trust; empty: the system's roots
  std::string cert_file;     // client certificate (chain), with key_file; both or neither
  std::string key_file;      // its private key: unencrypted PEM, readable by the owner only
  std::string server_name;   // name the services' certificates carry; empty: the address
  // Loaded contents (empty when the file is not set). key_pem is secret: never logged.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // Changes whenever enabled, server_name or a loaded content changes from one load to the
  // next: connections made under another generation are not reused.
  uint64_t generation = 0;
};

struct GlobalConfig {
  GlobalConfig() = default;
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  SharedString ip;
  SharedString zk;
  // zk.session_timeout (a top-level key; `zk` itself is the server list): the ZooKeeper session
  // time-out asked for, in seconds; not above 0 means 30. Read when a session is opened.
  int64_t zk_session_timeout = 30;
  PluginConfig plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResendConfig resend;
  TlsConfig tls;
  // Top-level sections that were absent or null in the file (their values above are all
  // empty); the configuration dump writes them as null.
  std::vector<std::string> absent_sections;
  // Keys of the file that no setting reads, one line each with the key's path and the nearest
  // known key: "transfer.intervall: unknown key (did you mean transfer.interval?)". They are
  // ignored; `-t` refuses them and the daemon warns of them at start and reload.
  std::vector<std::string> unknown_keys;
};

using ConfigPtr = std::shared_ptr<GlobalConfig>;

// Load-time bounds of duration settings (seconds): periods and time limits at most one day;
// ages (log.logretention, resend.splittime, resend.retentiontime) whose milliseconds fit 64 bits.
inline constexpr int64_t kMaxIntervalSeconds = 86400;
inline constexpr int64_t kMaxAgeSeconds = INT64_MAX / 1000;
// Load-time bound of resend.maxsize: its bytes fit 64 bits.
inline constexpr int64_t kMaxSpoolMegabytes = INT64_MAX >> 20;

// The record last loaded (an empty record before the first load).
ConfigPtr Config();
// Replaces the process-wide record (LoadConfig and tests).
void SetConfig(ConfigPtr cfg);
// The path given to the last LoadConfig.
std::string ConfigFile();

// Decodes a configuration file's text. Errors are the "fail:" part of the parse message.
Result<ConfigPtr> ParseConfig(std::string_view json);

// Reads, parses and installs the configuration; ends the process with status 1 on failure,
// after one line on the standard-error log. With announce, logs the success line.
void LoadConfig(const std::string& path, bool announce);
// Same steps, returning the message instead of exiting.
Status TryLoadConfig(const std::string& path, bool announce);
// Re-reads ConfigFile() (the reload route and SIGHUP). A missing, unreadable or invalid file
// leaves the running record in place and returns the reason (already logged). On success the
// new record is installed and the agent logger is re-created from its log settings.
Status ReloadConfig();

// One WARN line in the agent log per unknown key of cfg (start-up and reload).
void WarnUnknownKeys(const GlobalConfig& cfg);

// The configuration as JSON, sections in record order, the token masked.
std::string ConfigToJson(const GlobalConfig& cfg);

// True when text contains four groups of one to three digits joined by dots, anywhere.
bool ContainsIPv4Pattern(const std::string& text);

// The address that InitLocalIp resolved ("" when none); a reload of a file without a usable
// ip keeps it.
std::string ResolvedLocalIp();
void SetResolvedLocalIp(const std::string& ip);
