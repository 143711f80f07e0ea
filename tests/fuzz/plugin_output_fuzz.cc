// Fuzz target: decoding of plugin output (report types 0 and 1) and its log quoting. Any input
// must decode or fail cleanly; the count of a list never falls below its decoded records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/plugin_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto numeric = DecodeNumericOutput(text);
  if (numeric.status.ok() && numeric.records.size() != numeric.count) std::abort();
  if (!numeric.status.ok() && !numeric.records.empty()) std::abort();
  auto strings = DecodeStringOutput(text);
  (void)strings;
  auto quoted = QuoteForLog(text, 256);
  for (char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  }
  return 0;
}
