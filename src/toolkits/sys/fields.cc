/*
 * Splits text on white space and parses whole-field numbers. Every returned view points into the
 * caller's string, so that text must outlive the fields; only the vector forms of SplitFields
 * allocate.
 */
#include "toolkits/sys/fields.h"

#include <charconv>

namespace {

// Only these six ASCII characters count as white space, whatever the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void SplitFields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) break;
    size_t b = i;
    while (i < n && !IsSpace(s[i])) ++i;
    out.push_back(s.substr(b, i - b));
  }
}

size_t SplitFieldsInto(std::string_view s, std::string_view* out, size_t max) {
  size_t n = 0;
  size_t i = 0, len = s.size();
  while (i < len) {
    while (i < len && IsSpace(s[i])) ++i;
    if (i == len) break;
    size_t b = i;
    while (i < len && !IsSpace(s[i])) ++i;
    // Fields past max are counted but not stored, so a return value above max shows that fields
    // were dropped.
    if (n < max) out[n] = s.substr(b, i - b);
    ++n;
  }
  return n;
}

std::string_view FirstField(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !IsSpace(s[e])) ++e;
  return s.substr(b, e - b);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  SplitFields(s, out);
  return out;
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign here, so "+1" and "-1" both fail, as does any value above 2^64-1; out
  // is written only on success.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool ParseFloat64(std::string_view s, double& out) {
  if (s.empty()) return false;
  // One leading '+' is dropped because from_chars for double rejects it; a bare "+" then fails as
  // empty.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}
