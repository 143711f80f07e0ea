// Bound ports from the kernel's socket tables <proc>/net/{tcp,tcp6,udp,udp6}: how many TCP
// sockets listen on each port and how many UDP sockets are bound to it. One read of the four
// tables answers for every port.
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
Result<PortCounts> BoundPorts(const HostPaths& host);
