// Finding the agent's own address when the configuration does not give one.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_paths.h"

// A private ListenAddress from <etc>/ssh/sshd_config: (address, found).
std::pair<std::string, bool> getSSHAddr(const HostPaths& host);
std::pair<std::string, bool> getSSHAddr();
// A private IP address other than 0.0.0.0 and ::.
bool checkAddr(const std::string& text);
bool isPriviteIP(const std::string& address);

struct LocalIpOptions {
  int attempts = 10;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds pause{6000};
};

// The local address: the SSH daemon's private ListenAddress, else the local end of a TCP
// connection to the first reachable element of zk. startup chooses where the success line goes
// (standard-error log or agent log). Errors when every element failed.
Result<std::string> ResolveLocalIp(const std::string& zk, bool startup, const HostPaths& host,
                                   const LocalIpOptions& opt = {});

// Resolves and stores the address in the configuration's ip. Errors (already logged) when it
// cannot be found; the caller decides how the process ends.
Status InitLocalIp(bool startup, const LocalIpOptions& opt = {});
