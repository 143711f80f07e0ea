// /proc/net/dev and the link speed files of /sys/class/net.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_paths.h"

struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  int64_t SpeedBits = 0;  // bits per second, 0 when the kernel reports none
  std::chrono::system_clock::time_point TS{};
  std::chrono::steady_clock::time_point Mono{};  // the same moment, for differences
};

// Parses the text of /proc/net/dev: lines without ":" are skipped, so are interfaces that
// start with none of the prefixes (an empty list keeps all), lines without exactly 16
// counters and interfaces that never received nor sent a packet. A counter that does not
// parse counts as 0. SpeedBits and TS are left unset.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes);

// The text of a speed file (megabits per second) as bits per second: 0 for a value that is
// 0, negative (a link that is down reports -1) or not a number.
int64_t ParseSpeedBits(std::string_view text);

// Reads <proc>/net/dev, then each interface's <sys>/class/net/<iface>/speed, stamping each
// reading after its speed is read.
Result<std::vector<NetIf>> ReadNetIfs(const HostPaths& host,
                                      const std::vector<std::string>& prefixes);
