// Shared set-up of the fuzz harnesses.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "define/metric_value.h"
#include "log/log.h"

// Points the agent log at /dev/null: parsers log what they reject, and millions of inputs
// would otherwise fill the disk. The file the logger opens for today is a link to /dev/null,
// whose size never reaches the rotation limit.
inline void QuietAgentLog() {
  std::string dir = (std::filesystem::temp_directory_path() / "agent-fuzz-log-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::string file = LogFileName(dir, "agent", ".log", 0, std::time(nullptr));
  if (::symlink("/dev/null", file.c_str()) != 0) std::abort();
  if (!TryInitLogger(dir, "agent", ".log", 50, "ERROR").ok()) std::abort();
}

// Splits the input into the pieces between the separator bytes.
inline std::vector<std::string> SplitInput(const uint8_t* data, size_t size, char sep) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

// A failed property: prints what failed and aborts, which libFuzzer reports as a crash with
// the input saved.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
