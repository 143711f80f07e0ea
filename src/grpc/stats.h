// Process-wide figures of the upstream transport, read by the statistics and Prometheus
// exposition: plain atomic counters and the two connection-creation gauge families.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "prom/prom.h"

// Counters (signed 64-bit, changed atomically).
extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;
extern std::atomic<int64_t> TransferCreateGrpcConnections;
extern std::atomic<int64_t> HbsCreateGrpcConnections;
// Failed relays of local and mini-host pushes, counted by the HTTP routes that answer them.
extern std::atomic<int64_t> ThirdPartFailedNum;
extern std::atomic<int64_t> ThirdPartGrayFailedNum;
// Incremented by the callers that retry (batch sender, spool replay), not by the clients.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Raises max to v when v is larger (a maximum only ever rises).
void RaiseMax(std::atomic<int64_t>& max, int64_t v);

// A gauge family with one label: label value -> value, exposed as a Prometheus gauge family
// (Collector()). Thread-safe.
class GaugeFamily {
 public:
  GaugeFamily(std::string ns, std::string subsystem, std::string name, std::string help,
              std::string label)
      : Namespace(std::move(ns)),
        Subsystem(std::move(subsystem)),
        Name(std::move(name)),
        Help(std::move(help)),
        Label(std::move(label)),
        vec_(prom::GaugeOpts{Namespace, Subsystem, Name, Help}, {Label}) {}

  void Set(const std::string& label_value, double v);
  std::map<std::string, double> Values() const;
  // namespace_subsystem_name, e.g. "transfer_connections_create".
  std::string MetricName() const { return vec_.FQName(); }
  // The family as the exposition registers it.
  prom::GaugeVec& Collector() { return vec_; }

  const std::string Namespace, Subsystem, Name, Help, Label;

 private:
  prom::GaugeVec vec_;
};

// "transfer_connections_create" {connections="TransferCreate"}.
GaugeFamily& TransferConnCreateNums();
// "heartbeat_connections_create" {connections="HbsCreate"}.
GaugeFamily& HbsConnCreateNums();
