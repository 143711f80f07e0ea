/*
 * Reads the load averages from /proc/loadavg text: the text is split on white space and the first
 * three fields are parsed as doubles, with any later fields ignored.
 */
#include "toolkits/sys/loadavg.h"

#include "common/file/file.h"
#include "common/format.h"
#include "toolkits/sys/fields.h"

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  auto fields = SplitFields(text);
  // Fewer than three fields, including empty text, is an error rather than zeros.
  if (fields.size() < 3) {
    return Error(Errc::kInvalid,
                 Sprintf("loadavg: want 3 fields, got %d: %q", fields.size(), text));
  }
  Loadavg l;
  double* slots[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    if (!ParseFloat64(fields[i], *slots[i])) {
      return Error(Errc::kInvalid,
                   Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", fields[i]));
    }
  }
  return l;
}

Result<Loadavg> LoadAvg(const HostPaths& host) {
  auto text = ToTrimString(host.proc + "/loadavg");
  if (!text) return text.error();
  return ParseLoadAvg(*text);
}
