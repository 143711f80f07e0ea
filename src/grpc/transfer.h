// The transfer client: every sample the agent produces or relays leaves through one of these
// calls to "/talvex.Transfer/Update" or "/talvex.Transfer/StringUpdate". None retries by
// itself; retries, spooling and retry counting belong to the callers. gRPC-free header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

// One sample whose value is text (the StringUpdate record).
struct StringMetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  std::string Value;
  int64_t Timestamp = 0;

  bool operator==(const StringMetricValue&) const = default;
};

// A batch as a local client hands it over (the body of the upload route): relayed with the
// caller's own token.
struct TransferRequest {
  std::string SessionId;
  std::string Ip;
  std::vector<MetricValue> MetricValues;
  std::string Token;
};

// A local client's batch held in its wire form (grpc/transfer_wire.h) from its decoding to its
// relay: a large uploaded batch is held once, as it is sent.
struct WireBatch {
  std::string SessionId;
  std::string Ip;
  std::string Token;
  // The samples, each one entry of the request's "MetricValues", in order; shared with the
  // calls that send them (the transport may hold them a little beyond a call).
  std::shared_ptr<std::string> values = std::make_shared<std::string>();
  int64_t count = 0;  // the number of entries
};

// The JSON form of a batch; zero and empty fields are left out. The token is written only
// when with_token is set (spool lines never need it; log lines must never carry it).
std::string TransferRequestToJson(const TransferRequest& req, bool with_token);

// Sends one batch to the main transfer service over a pooled connection (retry = attempt
// number; only attempt 0 logs the request). An empty batch succeeds without a call.
Status Update(const std::vector<MetricValue>& batch, int retry);
// Sends one batch to the gray transfer service over a per-call connection (an empty batch is
// sent too).
Status UpdateGary(const std::vector<MetricValue>& batch);
// Sends one text-valued batch to the main transfer service over a per-call connection.
Status StringUpdate(const std::vector<StringMetricValue>& batch);

// What relaying a local client's batch came to, from the first step that failed.
enum class RelayStep {
  kSent,        // the service took the batch (it may have refused some samples: invalid)
  kEmpty,       // no sample: nothing was sent
  kNoToken,     // the request carries no token: nothing was sent
  kNoAddress,   // no address of the transfer service
  kNoChannel,   // no channel to it
  kCallFailed,  // the call failed
  kAllInvalid,  // the service refused every sample
};
struct RelayOutcome {
  RelayStep step = RelayStep::kSent;
  Status status;        // an error for every step but kSent and kEmpty
  int64_t invalid = 0;  // samples the service refused (kSent, kAllInvalid)
  std::string message;  // the text for the caller: the failure's, or the service's counts
};
// Relays a local client's request (filled in place: empty Ip and SessionId are set) to the
// main transfer service, its samples sent as they are held.
RelayOutcome ThirdPartUpload(WireBatch& req, int retry);
// The same against the gray transfer service.
RelayOutcome ThirdPartGaryUpload(WireBatch& req, int retry);
