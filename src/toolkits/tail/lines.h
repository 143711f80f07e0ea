// Line scanners over whole files. Lines end at "\n" and may be of any length (nothing is held
// in memory beyond one read buffer); a last line without a line feed counts as a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The number of lines in the file from byte `from` on. Errc::kNotFound when it does not exist.
Result<int64_t> CountFileLines(const std::string& path, uint64_t from = 0);

// The number (from 1) of the first line equal to text (line feed excluded), 0 when no line is.
// An empty text equals the first empty line. Errc::kNotFound when the file does not exist.
Result<int64_t> FindFileLine(const std::string& path, std::string_view text);

// The file's first line without its line feed, nothing when the file holds no complete line
// yet; a first line longer than max_bytes gives its first max_bytes. Errc::kNotFound when the
// file does not exist.
Result<std::optional<std::string>> ReadFirstLine(const std::string& path, size_t max_bytes = 4096);
