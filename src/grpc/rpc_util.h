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
