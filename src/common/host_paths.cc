/*
 * Derives the agent's host directories from one root prefix and keeps a process-wide copy behind a
 * mutex, built from AGENT_HOST_ROOT on first use unless SetAgentHost has already replaced it.
 */
#include "common/host_paths.h"

#include <cstdlib>
#include <mutex>

HostPaths HostPaths::FromRoot(const std::string& root_in) {
  std::string root = root_in;
  while (!root.empty() && root.back() == '/') root.pop_back();
  HostPaths h;
  h.root = root;
  h.proc = root + "/proc";
  h.sys = root + "/sys";
  h.etc = root + "/etc";
  h.messages = root + "/var/log/messages";
  h.cgroup = root + "/sys/fs/cgroup";
  return h;
}

HostPaths HostPaths::FromEnvironment() {
  const char* r = std::getenv("AGENT_HOST_ROOT");
  return FromRoot(r ? r : "");
}

namespace {
std::mutex g_host_mu;
HostPaths* g_host = nullptr;  // guarded by g_host_mu; never freed
}  // namespace

const HostPaths& AgentHost() {
  std::lock_guard lock(g_host_mu);
  if (!g_host) g_host = new HostPaths(HostPaths::FromEnvironment());
  return *g_host;
}

void SetAgentHost(const HostPaths& host) {
  std::lock_guard lock(g_host_mu);
  // The old value stays alive: readers may hold references to it.
  g_host = new HostPaths(host);
}
