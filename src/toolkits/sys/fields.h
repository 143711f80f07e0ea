// Text helpers for the kernel-file parsers: line iteration, white-space splitting and number
// parsing without exceptions or regular expressions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Calls fn for every line of text (without its "\n" or "\r\n"); a last line without a line
// feed is included, an empty text has no lines.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Splits s on runs of blanks, tabs and other white space into out (cleared first).
void SplitFields(std::string_view s, std::vector<std::string_view>& out);
std::vector<std::string_view> SplitFields(std::string_view s);

// Splits s on runs of white space into out[0..max) without allocating. Returns the number of
// fields in s, which may exceed max (the fields past max are counted, not stored).
size_t SplitFieldsInto(std::string_view s, std::string_view* out, size_t max);

// The first white-space separated field of s ("" when there is none): lets a parser skip lines
// it does not want without splitting them.
std::string_view FirstField(std::string_view s);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Whole-string decimal parses; false when s is not entirely a number in range.
bool ParseUint64(std::string_view s, uint64_t& out);
// Accepts an optional sign, decimals, exponents, "inf" and "nan".
bool ParseFloat64(std::string_view s, double& out);
