#include "toolkits/sys/meminfo.h"

#include "common/file/file.h"
#include "toolkits/sys/fields.h"

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  struct Want {
    std::string_view key;
    uint64_t Mem::*field;
  };
  static constexpr Want kWant[] = {
      {"Buffers:", &Mem::Buffers},     {"Cached:", &Mem::Cached},
      {"MemTotal:", &Mem::MemTotal},   {"MemFree:", &Mem::MemFree},
      {"MemAvailable:", &Mem::MemAvailable}, {"SwapTotal:", &Mem::SwapTotal},
      {"SwapFree:", &Mem::SwapFree},
  };
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, fields);
    if (fields.size() != 3) return;
    for (const auto& w : kWant) {
      if (fields[0] != w.key) continue;
      uint64_t v;
      if (ParseUint64(fields[1], v)) m.*w.field = v;
      break;
    }
  });
  // A free figure above the total (seen on virtual hosts) counts as all free.
  if (m.SwapFree > m.SwapTotal) m.SwapFree = m.SwapTotal;
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

Result<Mem> MemInfo(const HostPaths& host) {
  auto text = ToString(host.proc + "/meminfo");
  if (!text) return text.error();
  return ParseMemInfo(*text);
}
