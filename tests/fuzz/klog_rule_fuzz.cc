// Fuzzes rule compilation and matching: the input's first line is a rule's expression, the
// rest the message it is matched against (with the agent's match, depth and heap limits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "funcs/kernel_log_rules.h"
#include "log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TryInitLogger("/tmp/klog-fuzz-log", "agent", ".log", 50, "ERROR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string rule(text.substr(0, nl));
  std::string_view message =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto rules = KlogRules::Compile({{1, rule, "", "fuzz"}, {2, "fallback", "", "fallback"}});
  const KlogConf* r = errorKeywordMatch(*rules, message);
  // A match is one of the two rules; "fallback" always matches where the word occurs.
  if (r && r != &rules->items()[0] && r != &rules->items()[1]) std::abort();
  if (!r && message.find("fallback") != std::string_view::npos) std::abort();
  return 0;
}
