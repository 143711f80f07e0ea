#include "common/http_probe.h"
#include "funcs/agent.h"

bool CheckAddr(const std::string& url) {
  // Any answer counts; only the status line and headers are read. libcurl never stays loaded
  // in the agent for this (HttpProbe asks plain addresses itself, others in a helper process).
  return HttpProbe(url, std::chrono::seconds(5)).ok();
}
