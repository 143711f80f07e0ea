// Process-wide figures of the upstream transport, read by the statistics and Prometheus
// exposition: plain atomic counters and the two connection-creation gauge families (prom's
// GaugeVec, label "connections").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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

// "transfer_connections_create" {connections="TransferCreate"}.
prom::GaugeVec& TransferConnCreateNums();
// "heartbeat_connections_create" {connections="HbsCreate"}.
prom::GaugeVec& HbsConnCreateNums();
