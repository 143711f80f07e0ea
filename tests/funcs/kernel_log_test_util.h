// Helpers of the kernel-log tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "funcs/kernel_log_rules.h"

namespace klogtest {

// A compiled rule list of (expression, short name) pairs, numbered from 1.
inline std::shared_ptr<const KlogRules> Rules(
    std::vector<std::pair<std::string, std::string>> rules) {
  std::vector<KlogConf> items;
  int64_t id = 1;
  for (auto& [name, short_name] : rules) {
    items.push_back(KlogConf{.Id = id++, .Name = name, .Content = "", .ShortName = short_name});
  }
  return KlogRules::Compile(std::move(items));
}

}  // namespace klogtest
