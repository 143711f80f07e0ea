#include "common/http_fetch.h"
#include "funcs/agent.h"

bool CheckAddr(const std::string& url) {
  // The GET runs in a short-lived helper process, so libcurl never stays loaded in the agent;
  // any answer counts, and the helper stops reading once the headers arrived.
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.headers_only = true;
  return HttpFetch(url, opts).ok();
}
