// Helpers shared by the upstream clients (gRPC headers; include only from .cc files here).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/task.h"

// "rpc error: code = Unavailable desc = ..." for a failed call.
std::string RpcErrorText(const grpc::Status& s);

// Why a call failed in the TLS handshake ("untrusted certificate ...", "name mismatch", "no
// client certificate ...", "no TLS at the address ..."), or "" when its error is not one of a
// handshake. Only meaningful for calls made with tls.enabled.
std::string TlsFailureReason(const grpc::Status& s);
// With tls.enabled: a call to addr that failed in the handshake is logged once per address and
// reason (then with a count every few minutes). The caller logs the failed call as usual.
void LogTlsFailure(const std::string& addr, const grpc::Status& s);

// Makes one unary call with a deadline of `seconds` from its start. A deadline of 0 or less
// has passed already: the call fails at once, without being sent.
template <class F>
grpc::Status CallWithDeadline(int64_t seconds, F&& call) {
  if (seconds <= 0) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  grpc::ClientContext ctx;
  // Saturated: a huge setting must not wrap the deadline into the past.
  ctx.set_deadline(std::chrono::system_clock::now() + SecondsToMillis(seconds));
  return call(&ctx);
}

// The error code of a failed call as an Errc.
inline Errc RpcErrc(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return Errc::kTimeout;
    case grpc::StatusCode::UNAVAILABLE:
      return Errc::kUnavailable;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return Errc::kInvalid;
    default:
      return Errc::kOther;
  }
}
