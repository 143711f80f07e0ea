#include "toolkits/sys/net_sockets.h"

#include <charconv>

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

namespace {

// The kernel's TCP_LISTEN state, as the tables print it.
constexpr std::string_view kTcpListen = "0A";

bool ParseHex(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

void AddBoundPorts(std::string_view table, bool tcp, PortCounts& counts) {
  std::string_view f[4];
  ForEachLine(table, [&](std::string_view line) {
    // "sl local_address rem_address st ...": local_address is ADDR:PORT in hexadecimal.
    if (SplitFieldsInto(line, f, 4) < 4) return;
    if (f[0].empty() || f[0].back() != ':') return;  // the header line
    size_t colon = f[1].rfind(':');
    uint32_t port = 0;
    if (colon == std::string_view::npos || !ParseHex(f[1].substr(colon + 1), port)) return;
    if (port == 0 || (tcp && f[3] != kTcpListen)) return;
    ++counts[port];
  });
}

Result<PortCounts> BoundPorts(const HostPaths& host) {
  struct Table {
    const char* name;
    bool tcp;
  };
  static constexpr Table kTables[] = {{"/net/tcp", true}, {"/net/tcp6", true},
                                      {"/net/udp", false}, {"/net/udp6", false}};
  PortCounts counts;
  int read = 0;
  Error last;
  for (const auto& t : kTables) {
    auto text = ToString(host.proc + t.name);
    if (!text) {
      last = text.error();
      continue;
    }
    ++read;
    AddBoundPorts(*text, t.tcp, counts);
  }
  if (read == 0) return last;
  return counts;
}
