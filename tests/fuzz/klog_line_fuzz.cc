// Fuzzes the kernel-log line parser and the matcher: the input is a piece of a system log, each
// of its lines is parsed and, when it is a kernel line, matched against a fixed rule list (the
// match limits are always on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "funcs/kernel_log_line.h"
#include "funcs/kernel_log_rules.h"
#include "log/log.h"

namespace {

const KlogRules& FixedRules() {
  static const auto rules = KlogRules::Compile({
      {1, "(a+)+$", "", "cata"},
      {2, "EXT4-fs error \\(device (?P<dev>\\w+)\\)", "", "ext4"},
      {3, "(?i)out of memory: killed process \\d+", "", "oom"},
      {4, "(?<=oom-)kill", "", "look"},
      {5, "(\\w+) again \\1", "", "backref"},
  });
  return *rules;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TryInitLogger("/tmp/klog-fuzz-log", "agent", ".log", 50, "ERROR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const KlogRules& rules = FixedRules();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto info = analysisKlogString(line);
    if (!info) continue;
    // The message is a part of the line.
    if (!info->message.empty() &&
        (info->message.data() < line.data() ||
         info->message.data() + info->message.size() > line.data() + line.size())) {
      std::abort();
    }
    if (info->facility != "kernel") std::abort();
    const KlogConf* r = errorKeywordMatch(rules, info->message);
    if (r && (r < rules.items().data() || r >= rules.items().data() + rules.items().size())) {
      std::abort();
    }
  }
  return 0;
}
