/*
 * Turns /proc/diskstats text into one DiskStats per device line. Each line is split into fields,
 * checked against the field count the kernel release expects, and its minor number, name and
 * eleven counters are parsed. ListDiskStats reads the file under the host's proc root and stamps
 * every entry with one wall-clock and one monotonic time.
 */
#include "toolkits/sys/diskstats.h"

#include <charconv>

#include "common/file/file.h"
#include "common/format.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/kernel.h"

namespace {

template <class T>
Status ParseNumber(std::string_view s, T* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  // Only signed targets skip a leading '+', so for the uint64_t counters "+5" is an invalid-syntax
  // error.
  if constexpr (std::is_signed_v<T>) {
    if (b != e && *b == '+') ++b;
  }
  auto [p, ec] = std::from_chars(b, e, *v);
  if (ec == std::errc::result_out_of_range) {
    return Error(Errc::kInvalid, Sprintf("parsing %q: value out of range", std::string(s)));
  }
  if (ec != std::errc{} || p != e || s.empty()) {
    return Error(Errc::kInvalid, Sprintf("parsing %q: invalid syntax", std::string(s)));
  }
  return OkStatus();
}

}  // namespace

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, const std::string& release,
                                              std::chrono::system_clock::time_point ts,
                                              std::chrono::steady_clock::time_point mono) {
  std::vector<DiskStats> out;
  constexpr size_t kMax = 32;
  std::string_view f[kMax];
  const Result<KernelVersion> version = GeneKernelVersion(release);  // decides the line length
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // n counts every field of the line, even past 32, so Compare sees the true length while f
    // holds only the first 32.
    size_t n = SplitFieldsInto(line, f, kMax);
    if (n < 4) continue;
    if (f[3] == "0") continue;  // never read from
    // Compare accepts only 14, 18 or 20 fields, which guarantees that f[13], the last counter read
    // below, exists; a release that does not parse skips every line and yields an empty list.
    if (!version || !version->Compare(n)) continue;
    DiskStats d;
    // f[0], the major number, is left unparsed.
    if (auto st = ParseNumber(f[1], &d.Minor); !st) return st.error();
    d.Device = std::string(f[2]);
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,   &d.ReadSectors, &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged,  &d.WriteSectors, &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,    &d.MsecWeightedTotal};
    for (size_t k = 0; k < 11; ++k) {
      if (auto st = ParseNumber(f[3 + k], counters[k]); !st) return st.error();
    }
    d.TS = ts;
    d.Mono = mono;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<DiskStats>> ListDiskStats(const HostPaths& host, const std::string& release) {
  const std::string path = host.proc + "/diskstats";
  // Both clocks are read before the file, so every entry of this reading shares one moment.
  auto ts = std::chrono::system_clock::now();
  auto mono = std::chrono::steady_clock::now();
  auto text = ToString(path);
  if (!text) {
    if (text.error().code == Errc::kNotFound) return Error(Errc::kNotFound, Sprintf("%s not exists", path));
    return text.error();
  }
  return ParseDiskStats(*text, release, ts, mono);
}
