/*
 * Turns /proc/net/dev into one NetIf per interface and adds each link's speed. ReadNetIfs reads
 * the file and lets ParseNetDev filter by name prefix and parse the sixteen counters with their
 * four totals. It then reads each interface's sysfs speed file through ParseSpeedBits and stamps
 * the entry with wall and monotonic time.
 */
#include "toolkits/sys/netdev.h"

#include <charconv>

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

namespace {

// An optional leading "+" is skipped and the rest must be entirely an integer: "+42" gives 42,
// while "42 " and "" fail.
bool ParseInt(std::string_view s, int64_t* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *v);
  return ec == std::errc{} && p == e && !s.empty();
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  std::string_view f[17];
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still handled, and text then becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name stands before the first colon and is trimmed of the blanks that pad it.
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (!prefixes.empty()) {
      bool match = false;
      for (const auto& p : prefixes) {
        // substr clips to the name, so a name shorter than the prefix never matches.
        if (name.substr(0, p.size()) == p) {
          match = true;
          break;
        }
      }
      if (!match) continue;
    }
    std::string_view rest = line.substr(colon + 1);
    size_t n = SplitFieldsInto(rest, f, 17);
    if (n != 16) continue;
    // f[1] and f[9] are the received and transmitted packet counts.
    if (f[1] == "0" && f[9] == "0") continue;  // never used
    NetIf s;
    s.Iface = std::string(name);
    // The pointers are in column order, so f[k] lands in its counter.
    int64_t* counters[16] = {&s.InBytes,     &s.InPackages,   &s.InErrors,      &s.InDropped,
                             &s.InFifoErrs,  &s.InFrameErrs,  &s.InCompressed,  &s.InMulticast,
                             &s.OutBytes,    &s.OutPackages,  &s.OutErrors,     &s.OutDropped,
                             &s.OutFifoErrs, &s.OutCollisions, &s.OutCarrierErrs, &s.OutCompressed};
    for (size_t k = 0; k < 16; ++k) {
      if (!ParseInt(f[k], counters[k])) *counters[k] = 0;
    }
    s.TotalBytes = s.InBytes + s.OutBytes;
    s.TotalPackages = s.InPackages + s.OutPackages;
    s.TotalErrors = s.InErrors + s.OutErrors;
    s.TotalDropped = s.InDropped + s.OutDropped;
    out.push_back(std::move(s));
  }
  return out;
}

int64_t ParseSpeedBits(std::string_view text) {
  int64_t mbits = 0;
  if (!ParseInt(TrimSpace(text), &mbits) || mbits <= 0) return 0;
  // Guards the multiplication: 10000 Mbit/s gives 10,000,000,000, while a value past INT64_MAX /
  // 1000000 gives 0.
  if (mbits > INT64_MAX / 1000000) return 0;
  return mbits * 1000000;
}

Result<std::vector<NetIf>> ReadNetIfs(const HostPaths& host,
                                      const std::vector<std::string>& prefixes) {
  auto text = ToString(host.proc + "/net/dev");
  if (!text) return text.error();
  std::vector<NetIf> ifs = ParseNetDev(*text, prefixes);
  for (auto& s : ifs) {
    // Virtual interfaces have no readable speed file; their speed stays 0.
    if (auto speed = ToString(host.sys + "/class/net/" + s.Iface + "/speed")) {
      s.SpeedBits = ParseSpeedBits(*speed);
    }
    s.TS = std::chrono::system_clock::now();
    s.Mono = std::chrono::steady_clock::now();
  }
  return ifs;
}
