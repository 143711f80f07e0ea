#include "toolkits/sys/meminfo.h"

#include <iterator>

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
  size_t found = 0;  // the wanted keys come early in the file: the rest is skipped
  ForEachLine(text, [&](std::string_view line) {
    if (found == std::size(kWant)) return;
    const std::string_view key = FirstField(line);
    for (const auto& w : kWant) {
      if (key != w.key) continue;
      ++found;
      SplitFields(line, fields);
      uint64_t v;
      if (fields.size() == 3 && ParseUint64(fields[1], v)) m.*w.field = v;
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
