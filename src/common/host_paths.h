// The host paths the agent reads and writes. The literal "/proc" and its siblings appear only
// here; every reader takes the HostPaths it reads through, so tests run on fixture trees.
#pragma once

#include <string>

struct HostPaths {
  std::string root;      // "" for the real host
  std::string proc;      // <root>/proc
  std::string sys;       // <root>/sys
  std::string etc;       // <root>/etc
  std::string messages;  // <root>/var/log/messages (system log)
  std::string cgroup;    // <root>/sys/fs/cgroup (default mount place of the cgroup tree)

  // Paths under root ("" or "/" means the real host).
  static HostPaths FromRoot(const std::string& root);
  // The running agent: AGENT_HOST_ROOT when set, else the real host.
  static HostPaths FromEnvironment();

  // Joins a path below root: Under("/etc/ssh/sshd_config").
  std::string Under(const std::string& abs_path) const { return root + abs_path; }
};

// The process-wide host paths of the running agent (set once at start).
const HostPaths& AgentHost();
void SetAgentHost(const HostPaths& host);
