/*
 * Finds the agent's own address: a private ListenAddress from the SSH daemon's configuration if
 * one exists, otherwise the local end of a TCP connection to one of the ZooKeeper servers.
 * ResolveLocalIp tries getSSHAddr first, which filters lines through checkAddr and isPriviteIP,
 * both built on ParseIP's 16-byte form. Failing that, it splits zk at commas and dials each
 * element up to opt.attempts times through DialLocalAddr. InitLocalIp feeds it the zk of the
 * current snapshot and, on success, stores the result both as the resolved address and in the live
 * record's ip.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/dial.h"
#include "common/file/file.h"
#include "common/format.h"
#include "config/config.h"
#include "log/log.h"

namespace {

// Parses an IPv4 or IPv6 text form into 16 bytes (IPv4 as IPv4-mapped IPv6).
bool ParseIP(const std::string& text, unsigned char out[16], bool& is_v4) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    is_v4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    is_v4 = std::memcmp(out, mapped, 12) == 0;
    return true;
  }
  return false;
}

// Connects to host:port with a time limit; returns the local address text on success.
Result<std::string> DialLocalAddr(const std::string& hostport, std::chrono::milliseconds timeout) {
  // rfind takes the last colon as the port separator, so the colons of an IPv6 host stay in the
  // host part: "[fe80::1]:2181" gives host "fe80::1" and port "2181".
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    return Error(Errc::kInvalid, Sprintf("dial tcp %s: address %s: missing port in address", hostport, hostport));
  }
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fd = DialTcp(host, port, std::chrono::steady_clock::now() + timeout);
  if (!fd) return Error(fd.error().code, Sprintf("dial tcp %s: %s", hostport, fd.error().text));
  // The connection serves only to learn which local address the kernel chose for the route to this
  // server; nothing is sent, and the socket is closed right after getsockname.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(*fd);
  // The buffer is sized for the longest IPv6 text, and the returned text carries no port.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof buf);
  }
  return std::string(buf);
}

}  // namespace

bool isPriviteIP(const std::string& address) {
  unsigned char ip[16];
  bool v4 = false;
  if (!ParseIP(address, ip, v4)) return false;
  if (v4) {
    const unsigned char* b = ip + 12;
    if (b[0] == 127) return false;                                  // loopback
    if (b[0] == 169 && b[1] == 254) return false;                   // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;        // link-local multicast
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  return false;  // every other IPv6 address (loopback and link-local included)
}

bool checkAddr(const std::string& text) {
  // The wildcard addresses sshd may listen on are refused before parsing.
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  unsigned char ip[16];
  bool v4 = false;
  if (!ParseIP(text, ip, v4)) return false;
  return isPriviteIP(text);
}

std::pair<std::string, bool> getSSHAddr(const HostPaths& host) {
  std::string path = host.etc + "/ssh/sshd_config";
  auto text = ToString(path);
  if (!text) {
    // A missing or unreadable sshd_config is logged and treated as no address, so ResolveLocalIp
    // goes on to the ZooKeeper dials.
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, text.error());
    return {"", false};
  }
  const std::string& s = *text;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl;
    std::string line = s.substr(pos, end - pos);
    pos = nl == std::string::npos ? s.size() : nl + 1;
    // Drops the CR of CRLF line endings before trimming; only spaces are trimmed, and blank lines
    // are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(' ') - b + 1);
    if (line.size() < 13 || line.compare(0, 13, "ListenAddress") != 0) continue;
    // Exactly two fields when split at every single blank.
    size_t sp = line.find(' ');
    if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos) continue;
    std::string addr = line.substr(sp + 1);
    // The first qualifying line wins; later ListenAddress lines are not read.
    if (checkAddr(addr)) return {addr, true};
  }
  return {"", false};
}

std::pair<std::string, bool> getSSHAddr() { return getSSHAddr(AgentHost()); }

Result<std::string> ResolveLocalIp(const std::string& zk, bool startup, const HostPaths& host,
                                   const LocalIpOptions& opt) {
  if (auto [addr, found] = getSSHAddr(host); found) {
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", addr);
    return addr;
  }
  // Empty elements are kept: "a:2181,b:2181" gives two elements, and an empty zk gives one empty
  // element, which DialLocalAddr rejects for its missing port.
  std::vector<std::string> elems;
  size_t pos = 0;
  for (;;) {
    size_t c = zk.find(',', pos);
    elems.push_back(zk.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  for (const auto& e : elems) {
    // With the default options each element gets 10 dials of up to 10 s, each followed on failure
    // by a 6 s pause, so one unreachable element can hold the caller for about 160 s.
    for (int attempt = 0; attempt < opt.attempts; ++attempt) {
      auto local = DialLocalAddr(e, opt.connect_timeout);
      if (local) {
        std::string ip = local->substr(0, local->find(':'));
        if (startup) {
          LOGPRINTLN("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        return ip;
      }
      LOGPRINTLN("[ERROR][config][InitLocalIp] get local addr failed", local.error(), "dial count:", attempt);
      std::this_thread::sleep_for(opt.pause);
    }
    LOGPRINTLN("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", e);
  }
  LOGPRINTLN("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  return Error(Errc::kUnavailable, "get local addr failed from all zk in ZkList");
}

Status InitLocalIp(bool startup, const LocalIpOptions& opt) {
  auto cfg = Config();
  auto ip = ResolveLocalIp(cfg->zk.Get(), startup, AgentHost(), opt);
  if (!ip) return ip.error();
  SetResolvedLocalIp(*ip);
  // Config() is called again rather than reusing cfg, so if a reload replaced the record during
  // the dials, the address goes into the newer record.
  Config()->ip.Set(*ip);
  return {};
}
