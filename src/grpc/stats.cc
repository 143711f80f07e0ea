/*
 * Defines the process-wide transport counters declared in the header, all starting at zero. It
 * also holds the max-only update helper, the two lazily built connection-creation gauge families
 * and the random session id generator.
 */
#include "grpc/stats.h"

#include <uuid/uuid.h>

#include "grpc/session_id.h"

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> HbsCreateGrpcConnections{0};
std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};
// TransferRetryNum and TransferGrayRetryNum live with their reader, funcs/agent.cc.

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  // On failure compare_exchange_weak reloads cur, so the loop ends once v is no longer larger or
  // the store succeeds. With max at 120 and concurrent raises to 150 and 200, the result is 200.
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

prom::GaugeVec& TransferConnCreateNums() {
  // Built on the first call (function-local static initialisation is thread-safe) and never
  // deleted, so every call returns the same family.
  static auto* g = new prom::GaugeVec(
      prom::GaugeOpts{"transfer", "connections", "create", "connections create nums"},
      {"connections"});
  return *g;
}

prom::GaugeVec& HbsConnCreateNums() {
  static auto* g = new prom::GaugeVec(
      prom::GaugeOpts{"heartbeat", "connections", "create", "connections create nums"},
      {"connections"});
  return *g;
}

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  // uuid_unparse_lower writes the 36 characters plus a terminating NUL, hence 37 bytes; the string
  // leaves the NUL out.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}
