// libFuzzer harness for the parsers of per-process files and socket tables: any input, as
// any of the files, must parse or fail cleanly (no crash, no out-of-range read, no hang).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkits/sys/net_sockets.h"
#include "toolkits/sys/proc_pid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = ParsePidStat(text); s.ok()) {
    (void)CreateTimeMs(*s, 1700000000, 100);
    (void)RssBytes(*s, 4096);
  }
  (void)ParseCmdline(text);
  (void)ParseStatmResident(text);
  (void)ParseStatusUid(text);
  (void)ParseBootTime(text);
  (void)ParsePasswd(text);
  PortCounts counts;
  AddBoundPorts(text, true, counts);
  AddBoundPorts(text, false, counts);
  return 0;
}
