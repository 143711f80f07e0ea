// printf-style formatting with type-safe operands, used by the agent log and error texts.
// Verbs: %s %d %v %f %g %x %q %c and %%; flags '-', '0', '+', ' ', width and precision.
// %v prints an operand's default text form (numbers as decimals, doubles in their shortest
// form, an Error as its message). A surplus or missing operand is written as %!v(EXTRA) or
// %!v(MISSING) rather than failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace fmtdetail {

struct Arg {
  enum Kind { kInt, kUint, kDouble, kString, kBool, kChar } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  bool b = false;

  template <class T>
  static Arg From(const T& v) {
    Arg a{};
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      a.kind = kBool;
      a.b = v;
    } else if constexpr (std::is_same_v<D, char>) {
      a.kind = kChar;
      a.i = v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      a.kind = kInt;
      a.i = v;
    } else if constexpr (std::is_integral_v<D>) {
      a.kind = kUint;
      a.u = v;
    } else if constexpr (std::is_enum_v<D>) {
      a.kind = kInt;
      a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      a.kind = kDouble;
      a.d = v;
    } else if constexpr (std::is_same_v<D, Error>) {
      a.kind = kString;
      a.s = v.text;
    } else if constexpr (std::is_array_v<T>) {
      a.kind = kString;
      a.s = std::string_view(v);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      a.kind = kString;
      a.s = v ? std::string_view(v) : std::string_view("<nil>");
    } else {
      a.kind = kString;
      a.s = std::string_view(v);
    }
    return a;
  }
};

void FormatInto(std::string& out, std::string_view fmt, const Arg* args, size_t n);

}  // namespace fmtdetail

template <class... A>
void AppendFormat(std::string& out, std::string_view fmt, const A&... a) {
  const fmtdetail::Arg args[sizeof...(A) + 1] = {fmtdetail::Arg::From(a)..., fmtdetail::Arg{}};
  fmtdetail::FormatInto(out, fmt, args, sizeof...(A));
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  std::string out;
  AppendFormat(out, fmt, a...);
  return out;
}

// Operands in their default text form joined by single blanks, followed by a line feed.
template <class... A>
std::string Sprintln(const A&... a) {
  std::string out;
  bool first = true;
  ((AppendFormat(out, first ? "%v" : " %v", a), first = false), ...);
  out.push_back('\n');
  return out;
}

// The shortest decimal text that reads back to the same double; plain form for
// 1e-6 <= |x| < 1e21 (and 0), exponent form ("1e+21", "1e-7") otherwise.
void AppendShortestDouble(std::string& out, double v);

// Text from outside (a request, a plugin's output, a file) as a log line may quote it: at most
// max_bytes of it, control characters and bytes above 0x7e escaped (\n, \t, \xNN), a cut
// marked with "...(N bytes)". No line feed or control character of text reaches the log.
std::string QuoteForLog(std::string_view text, size_t max_bytes = 4096);

// ASCII letters compared without regard to case (keys, digests, header values).
bool EqualFold(std::string_view a, std::string_view b);
