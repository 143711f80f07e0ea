// A local stand-in for the transfer and heartbeat services: a real gRPC server that records
// every request (one JSON line each, token shown only as present/absent), can fail calls, add
// latency, answer with Invalid counts, and serves monitor items and kernel-log rules from JSON
// files. Used by tests in-process and by the upstream-sim program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

struct UpstreamSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;              // 0: pick a free port
  std::string record_file;   // append one JSON line per request
  bool keep_records = true;  // also keep the lines in memory (Records())
  std::string fail_file;     // while it exists every call fails with UNAVAILABLE
  int latency_ms = 0;        // delay of every answer
  int fail_every = 0;        // every Nth transfer call fails with UNAVAILABLE (2: every other)
  int64_t invalid = 0;       // TransferResponse.Invalid; kInvalidAll = every sample
  std::string items_file;    // MonitorItems answer (read at every call)
  std::string klog_file;     // KernelLogConf answer (read at every call)
  int max_message_bytes = 0;  // the largest request taken; 0: gRPC's default (4 MiB)
  // TLS: with a certificate (PEM, chain allowed) and its key the server speaks TLS only; with
  // a client CA as well it requires client certificates signed by that CA.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;
};

class UpstreamSim {
 public:
  static constexpr int64_t kInvalidAll = -1;

  explicit UpstreamSim(UpstreamSimOptions opts);
  ~UpstreamSim();  // stops the server
  UpstreamSim(const UpstreamSim&) = delete;
  UpstreamSim& operator=(const UpstreamSim&) = delete;

  // Binds and starts serving. Fails when the port is taken.
  Status Start();
  // Stops serving (pending calls are cancelled after a short grace).
  void Stop();
  int port() const { return port_; }
  std::string Address() const;  // "host:port"

  // Every request recorded so far, as JSON lines.
  std::vector<std::string> Records() const;
  // Recorded requests of one method ("Update", "StringUpdate", "MonitorItems",
  // "HeartbeatAlive", "KernelLogConf", "ReportVersion").
  std::vector<std::string> Records(const std::string& method) const;
  void ClearRecords();
  // The token of the last transfer request (kept in memory only, never recorded).
  std::string LastToken() const;

  // Run-time switches for in-process tests.
  void SetFailing(bool on);
  void SetInvalid(int64_t n);
  void SetLatencyMs(int ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Registers host:port as an ephemeral NameNodeContent child under each node path (parents are
// created as needed). The registration lasts while the returned handle lives.
class ZkRegistration {
 public:
  ~ZkRegistration();
  static Result<std::unique_ptr<ZkRegistration>> Register(const std::string& connstr,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& ip, int port);

 private:
  ZkRegistration() = default;
  void* zh_ = nullptr;
};

// Bytes of a NameNodeContent record for ip and port.
std::string EncodeNameNodeContent(const std::string& ip, uint32_t port);
