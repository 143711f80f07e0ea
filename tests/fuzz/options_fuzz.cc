// The command line: arguments separated by NUL bytes in the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = SplitInput(data, size, '\0');
  std::string def = DefaultConfigPath(args.front());
  auto opts = ParseOptions(args, def);
  if (!opts) FUZZ_CHECK(!opts.error().text.empty());
  (void)Usage(args.front(), def);
  return 0;
}
