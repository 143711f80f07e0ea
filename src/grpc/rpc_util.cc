/*
 * Turns a failed gRPC status into text. RpcErrorText names the code in the wording the logs and
 * errors use. TlsFailureReason checks the status message against known handshake failure texts and
 * returns a short cause. LogTlsFailure logs that cause through one rate limiter. The checks run in
 * a fixed order, so a message that matches several texts gets the first match's reason; an empty
 * reason means the failure is not treated as a handshake failure.
 */
#include "grpc/rpc_util.h"

#include "common/format.h"
#include "config/config.h"
#include "log/log.h"
#include "log/rate_limit.h"

namespace {

const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Any code not listed above, including values outside the enum, prints as "Unknown", the same
    // as UNKNOWN.
    default: return "Unknown";
  }
}

}  // namespace

std::string RpcErrorText(const grpc::Status& s) {
  return Sprintf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message());
}

std::string TlsFailureReason(const grpc::Status& s) {
  if (s.ok()) return "";
  const std::string& m = s.error_message();
  // Plain substring search, case-sensitive, over the whole message, so a match can come from any
  // part of the text.
  auto has = [&](const char* t) { return m.find(t) != std::string::npos; };
  // The texts of gRPC's handshaker and of OpenSSL's reasons, as gRPC puts them in the status.
  if (has("certificate verify failed")) {
    return "untrusted certificate (unknown CA, expired or not yet valid)";
  }
  if (has("is not in peer certificate")) return "name mismatch (tls.server_name)";
  if (has("certificate required") || has("peer did not return a certificate")) {
    return "no client certificate";
  }
  if (has("wrong version number") || has("packet length too long") ||
      has("record layer failure") || has("http request")) {
    return "no TLS at the address (a plain-text service?)";
  }
  if (has("Ssl handshake failed") || has("Handshake failed") || has("SSL_ERROR")) {
    auto pos = m.find("routines::");
    // For a message containing "routines::bad record", pos points at the marker and the 10
    // characters of "routines::" are skipped, giving "handshake failed: bad record"; without the
    // marker the bare "handshake failed" is returned.
    return "handshake failed" + (pos == std::string::npos ? "" : ": " + m.substr(pos + 10));
  }
  // A service that requires a client certificate checks it after the client has finished its
  // side of a TLS 1.3 handshake, and then just closes the connection.
  if (has("Socket closed") || has("Connection reset")) {
    return "closed in the handshake (does the service require a client certificate?)";
  }
  return "";
}

void LogTlsFailure(const std::string& addr, const grpc::Status& s) {
  // A successful call, or any call made with TLS off, returns at once; the header limits the
  // reason check to calls made with tls.enabled.
  if (s.ok() || !Config()->tls.enabled) return;
  std::string reason = TlsFailureReason(s);
  if (reason.empty()) return;
  // One limiter for the whole process, built on first use. Keying it by address plus reason lets
  // the same address log again when its cause changes.
  static LogLimiter limiter;
  if (auto held = limiter.Allow(addr + "|" + reason)) {
    ERRORF("[grpc][tls] handshake with %s failed: %s%s", addr, reason, RepeatNote(*held));
  }
}
