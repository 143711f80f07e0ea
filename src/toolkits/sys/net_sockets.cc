/*
 * Counts the sockets bound to each port, from one of two sources that fill the same PortCounts
 * map. BoundPorts asks the kernel through a sock_diag netlink dump only when host.root is empty,
 * and falls back to parsing the text tables under <proc>/net when that dump fails or a host tree
 * is given. The table path runs AddBoundPorts over each of four tables. The netlink path sends one
 * dump per family and protocol on a single socket and tells the answers apart by sequence number,
 * so IPv4 and IPv6 sockets on one port add to the same count.
 */
#include "toolkits/sys/net_sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

namespace {

// The kernel's TCP_LISTEN state, as the tables print it.
constexpr std::string_view kTcpListen = "0A";

// The whole text must be hexadecimal: empty input, trailing characters or a value beyond uint32_t
// fail, so "0016" gives 22 but "16 " gives false.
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
    // The header's first field is "sl"; a data line's is its slot number with a colon, such as
    // "0:".
    if (f[0].empty() || f[0].back() != ':') return;  // the header line
    // Example: "0100007F:0016" splits at its last colon, giving port 0x16 = 22.
    size_t colon = f[1].rfind(':');
    uint32_t port = 0;
    if (colon == std::string_view::npos || !ParseHex(f[1].substr(colon + 1), port)) return;
    // Port 0 is never counted, and TCP sockets count only in the LISTEN state.
    if (port == 0 || (tcp && f[3] != kTcpListen)) return;
    ++counts[port];
  });
}

Result<PortCounts> BoundPortsFromTables(const HostPaths& host) {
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
  // Only the last read error is kept, and it is returned only when no table could be read; tables
  // that did read keep their counts even if others failed.
  if (read == 0) return last;
  return counts;
}

namespace {

// One sock_diag dump (family, protocol, state mask) added to counts.
Status DumpBound(int fd, uint8_t family, uint8_t protocol, uint32_t states, uint32_t seq,
                 PortCounts& counts) {
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  // The length covers the header and the request together; msg{} leaves every field not set here
  // zero.
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket, which the kernel answers over several messages
  // ending with NLMSG_DONE.
  msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nh.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error(Errc::kIo, std::string("sock_diag send: ") + std::strerror(errno));
  }
  // Aligned so that the nlmsghdr casts below are valid.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout set by BoundPortsFromKernel also ends here, as a kIo error.
    if (n <= 0) return Error(Errc::kIo, std::string("sock_diag receive: ") + std::strerror(errno));
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // Messages with another sequence number belong to another dump on the same socket and are
      // skipped.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return OkStatus();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The error field holds a negated errno, hence the minus.
        return Error(Errc::kIo, std::string("sock_diag: ") + std::strerror(-e->error));
      }
      // Messages too short to hold an inet_diag_msg are skipped rather than read past their end.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // idiag_sport is in network byte order.
      const uint32_t port = ntohs(d->id.idiag_sport);
      if (port != 0) ++counts[port];
    }
  }
}

}  // namespace

Result<PortCounts> BoundPortsFromKernel() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error(Errc::kIo, std::string("sock_diag socket: ") + std::strerror(errno));
  timeval limit{.tv_sec = 2, .tv_usec = 0};  // a dump is answered at once; never hang a pass
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  PortCounts counts;
  Status st = OkStatus();
  uint32_t seq = 0;
  // Sequence numbers run 1 to 4, one per dump, in the order IPv4 TCP, IPv4 UDP, IPv6 TCP, IPv6
  // UDP.
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    // TCP: the listening sockets only; UDP: every socket, as the tables list them.
    st = DumpBound(fd, family, IPPROTO_TCP, 1U << TCP_LISTEN, ++seq, counts);
    if (st.ok()) st = DumpBound(fd, family, IPPROTO_UDP, ~0U, ++seq, counts);
    // The first failed dump stops the loop; the partial counts are then dropped and only the error
    // is returned.
    if (!st.ok()) break;
  }
  ::close(fd);
  // The socket is closed on both outcomes before this point.
  if (!st.ok()) return st.error();
  return counts;
}

// The kernel's error is discarded: a failed dump shows only through the table result.
Result<PortCounts> BoundPorts(const HostPaths& host) {
  if (host.root.empty()) {
    if (auto counts = BoundPortsFromKernel()) return counts;
  }
  return BoundPortsFromTables(host);
}
