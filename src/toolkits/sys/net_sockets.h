// Bound ports: how many TCP sockets listen on each port and how many UDP sockets are bound to
// it. One query answers for every port: on the real host a sock_diag netlink dump, else (a host
// tree given as fixture, or no netlink) the socket tables <proc>/net/{tcp,tcp6,udp,udp6}.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"

// Port -> number of sockets bound to it.
using PortCounts = std::map<uint32_t, int64_t>;

// Adds the sockets of one table to counts: for a TCP table (tcp = true) the sockets in the
// LISTEN state, for a UDP table every socket (a UDP socket in the table is bound to its local
// port). The header line and malformed lines are skipped.
void AddBoundPorts(std::string_view table, bool tcp, PortCounts& counts);

// Reads the four tables. A missing table is skipped (IPv6 turned off); the error when none of
// them can be read.
Result<PortCounts> BoundPortsFromTables(const HostPaths& host);

// Asks the kernel for the same sockets over a sock_diag netlink socket (the agent's network
// namespace, IPv4 and IPv6). Reading a TCP table walks every bucket of the kernel's connection
// hash, about 1.7 ms per table even on an idle host and far more on a busy one; a dump of
// listening sockets walks the listener table only.
Result<PortCounts> BoundPortsFromKernel();

// The kernel's answer on the real host (root ""), the tables when it fails or for a host tree.
Result<PortCounts> BoundPorts(const HostPaths& host);
