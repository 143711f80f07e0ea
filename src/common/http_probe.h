// Does an address answer HTTP? One GET whose answer is read up to the end of its headers.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

// Sends one GET of url and returns the status of the first final answer (any status), reading
// no body. A plain http:// address reached without a proxy is asked from this process over a
// socket (a few system calls); https, an address with a login, an unusual URL, or a proxy set
// in the environment (http_proxy, all_proxy, ALL_PROXY) go to HttpFetch's helper process,
// which runs libcurl. Failures: the name does not resolve, no connection, no answer before the
// time limit, or a reply that is not HTTP. Thread-safe.
Result<long> HttpProbe(const std::string& url, std::chrono::milliseconds timeout);
