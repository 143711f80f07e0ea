// Does an address answer HTTP? One GET whose answer is read up to the end of its headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// Sends one GET of url and returns the status of the first final answer (any status), reading
// no body. A plain http:// address reached without a proxy is asked from this process over a
// socket (a few system calls); https, an address with a login, an unusual URL, or a proxy set
// in the environment (http_proxy, all_proxy, ALL_PROXY) go to HttpFetch's helper process,
// which runs libcurl. Failures: the name does not resolve, no connection, no answer before the
// time limit, or a reply that is not HTTP. Thread-safe.
Result<long> HttpProbe(const std::string& url, std::chrono::milliseconds timeout);

// The probe's two parsers, exposed for tests and fuzzing.
struct PlainHttpTarget {
  std::string host;       // without brackets
  std::string port;       // decimal, 1-65535
  std::string authority;  // the Host header
  std::string path;       // request target, "/" at least; printable ASCII without spaces
};
// http://host[:port][/path][?query][#fragment] in the plain forms the probe asks itself;
// nullopt for anything else (another scheme, a login, an IPv6 zone, spaces or bytes outside
// printable ASCII), which is left to libcurl.
std::optional<PlainHttpTarget> ParsePlainHttpUrl(std::string_view url);
// Status of the first final answer (interim 1xx answers skipped) in the bytes received so far:
// a value once its headers have ended, nullopt while more is needed, an error for a reply
// that is not HTTP.
Result<std::optional<long>> HttpAnswerStatus(std::string_view received);
