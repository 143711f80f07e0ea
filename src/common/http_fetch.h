// One HTTP(S) GET done in a short-lived child process. libcurl and the libraries it pulls in
// cost several megabytes of resident memory once initialised; the agent needs an HTTP client
// only now and then (a plugin download, a reachability check), so the request runs in a child
// (the agent's own program started in a hidden mode) that loads libcurl, does the one request
// and exits. The agent itself never loads libcurl for these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

struct FetchOptions {
  // Limit for the whole exchange (resolve, connect, redirects, body).
  std::chrono::milliseconds timeout{5000};
  long max_redirects = 10;            // redirects followed at most; 0 follows none
  int64_t max_bytes = 16 << 20;       // a longer body fails the fetch
  bool headers_only = false;          // stop once the status line and headers arrived
  // PEM file of the CA certificates that https servers are checked against, in place of the
  // system's. Empty: the system's.
  std::string ca_file;
  // File the body is written to. It must exist (the caller creates it exclusively) and is
  // opened without following a symbolic link and truncated. Empty: the body is discarded.
  std::string out_path;
};

struct FetchResult {
  long status = 0;    // HTTP status of the last response
  int64_t bytes = 0;  // body bytes received (written to out_path when given)
};

// Performs one GET of url (http or https only, also on redirects; proxies from the
// environment as libcurl reads them: http_proxy, https_proxy, no_proxy). Any HTTP answer is a
// result, whatever its status; transport failures, a body beyond max_bytes, a refused scheme
// and a child that overruns the limit (it is killed and reaped) are errors. Thread-safe.
Result<FetchResult> HttpFetch(const std::string& url, const FetchOptions& opts = {});

// The program started for a fetch: "/proc/self/exe" unless set (tests point it at a built
// binary whose main() dispatches RunFetchChild).
void SetFetchProgram(std::string path);

// True when argv asks for the hidden fetch mode; main() then returns RunFetchChild(argc, argv)
// before doing anything else.
bool IsFetchChild(int argc, char** argv);
int RunFetchChild(int argc, char** argv);
