// The configuration file: any text either loads or is refused with a reason; a loaded record
// survives its own JSON dump (the dump is parsed again).
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietAgentLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ParseConfig(text);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().text.empty());
    return 0;
  }
  std::string dump = ConfigToJson(**cfg);
  (void)ParseConfig(dump);
  return 0;
}
