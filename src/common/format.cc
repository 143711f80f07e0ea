/*
 * Turns a format string and an array of typed operands into text. FormatInto scans the format,
 * parses each directive's flags, width and precision, and hands one operand at a time to One,
 * which picks a rendering from the operand's kind and the verb. Most numeric output is delegated
 * to snprintf with a format rebuilt from the directive; strings and booleans are padded by Pad,
 * and doubles under %v use AppendShortestDouble. Operands are consumed strictly left to right, and
 * a count mismatch is written into the output instead of failing.
 */
#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>

namespace fmtdetail {
namespace {

struct Directive {
  bool minus = false, zero = false, plus = false, space = false;
  int width = -1;
  int prec = -1;
};

void Pad(std::string& out, std::string_view body, const Directive& sp) {
  size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (body.size() >= w) {
    out.append(body);
    return;
  }
  size_t fill = w - body.size();
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.push_back(body[0]);
    out.append(fill, '0');
    out.append(body.substr(1));
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out.append(body);
  }
}

void Printf(std::string& out, const Directive& sp, char verb, const char* len, double d, int64_t i,
            bool is_double) {
  char f[32];
  int p = 0;
  f[p++] = '%';
  if (sp.minus) f[p++] = '-';
  if (sp.zero) f[p++] = '0';
  if (sp.plus) f[p++] = '+';
  if (sp.space) f[p++] = ' ';
  // Width and precision always go through '*' arguments; snprintf takes a negative width as left
  // alignment of its absolute value, so the default -1 pads nothing.
  f[p++] = '*';
  f[p++] = '.';
  f[p++] = '*';
  for (const char* l = len; *l; ++l) f[p++] = *l;
  f[p++] = verb;
  f[p] = 0;
  char buf[512];
  int prec = sp.prec;
  // Without a precision, doubles get the usual 6 digits and integers 1, the smallest precision
  // that still prints a lone 0.
  if (prec < 0) prec = is_double ? 6 : 1;
  if (is_double && (verb == 'g') && sp.prec < 0) prec = 6;
  int n = is_double ? std::snprintf(buf, sizeof buf, f, sp.width, prec, d)
                    : std::snprintf(buf, sizeof buf, f, sp.width, prec, static_cast<long long>(i));
  // snprintf returns the length it wanted, which can exceed the buffer; only what was written, at
  // most 511 bytes, is appended.
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void Quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become \xNN; bytes from 0x7f up pass unchanged, unlike in
        // QuoteForLog.
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void One(std::string& out, const Directive& sp, char verb, const Arg& a) {
  std::string body;
  switch (a.kind) {
    case Arg::kString:
      if (verb == 'q') {
        Quote(body, a.s);
      } else if (verb == 'x') {
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : a.s) {
          // Each byte becomes two lowercase hex digits, high nibble first: "A" gives "41".
          body.push_back(hex[c >> 4]);
          body.push_back(hex[c & 15]);
        }
      } else {
        body.assign(a.s);
        // A precision cuts a plain string by bytes: %.3s of "abcdef" gives "abc".
        if (sp.prec >= 0 && body.size() > static_cast<size_t>(sp.prec)) body.resize(sp.prec);
      }
      Pad(out, body, sp);
      return;
    case Arg::kBool:
      Pad(out, a.b ? "true" : "false", sp);
      return;
    case Arg::kChar:
      if (verb == 'c' || verb == 's' || verb == 'v') {
        body.push_back(static_cast<char>(a.i));
        Pad(out, body, sp);
      } else {
        // A char under a numeric verb prints its code: %d of 'A' gives 65.
        Printf(out, sp, verb == 'x' ? 'x' : 'd', "ll", 0, a.i, false);
      }
      return;
    case Arg::kInt:
    case Arg::kUint: {
      // An integer under a floating verb is converted to double first, so %.1f of 3 gives 3.0.
      if (verb == 'f' || verb == 'g' || verb == 'e') {
        double d = a.kind == Arg::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u);
        Printf(out, sp, verb, "", d, 0, true);
        return;
      }
      char v = (verb == 'x' || verb == 'X' || verb == 'o') ? verb : 'd';
      if (a.kind == Arg::kUint) {
        // The unsigned format carries no '+', ' ' or precision, and verb d becomes u so the whole
        // 64-bit range prints.
        char f[16];
        std::snprintf(f, sizeof f, "%%%s%s*ll%c", sp.minus ? "-" : "", sp.zero ? "0" : "",
                      v == 'd' ? 'u' : v);
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, f, sp.width, static_cast<unsigned long long>(a.u));
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        return;
      }
      char f[16];
      std::snprintf(f, sizeof f, "%%%s%s%s*ll%c", sp.minus ? "-" : "", sp.zero ? "0" : "",
                    sp.plus ? "+" : "", v);
      char buf[64];
      int n = std::snprintf(buf, sizeof buf, f, sp.width, static_cast<long long>(a.i));
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Arg::kDouble:
      if (verb == 'v' || verb == 's' || verb == 'd') {
        AppendShortestDouble(body, a.d);
        Pad(out, body, sp);
      } else {
        Printf(out, sp, verb == 'G' ? 'G' : verb, "", a.d, 0, true);
      }
      return;
  }
}

}  // namespace

void FormatInto(std::string& out, std::string_view fmt, const Arg* args, size_t n) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    Directive sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') continue;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so %.f rounds to a whole number.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    // Length modifiers of C habits (%ld, %lld, %zu) are accepted and ignored.
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z')) ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    if (verb == 'u' || verb == 'i') verb = 'd';
    if (next >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      // A verb without an operand writes, for example, %!d(MISSING) and carries on, so the rest of
      // the format still renders.
      continue;
    }
    One(out, sp, verb, args[next++]);
  }
  // Operands left over once the format ends are marked a single time with %!(EXTRA) at the end.
  if (next < n) out += "%!(EXTRA)";
}

}  // namespace fmtdetail

void AppendShortestDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits come from the scientific form; the plain form is laid out
  // from them (so 1.2345678901234568e20 prints as 123456789012345680000, not its exact value).
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to v, e.g.
  // "1.5e-03" for 0.0015.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* e = std::find(buf, r.ptr, 'e');
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);
  double a = std::fabs(v);
  // to_chars pads the exponent to two digits; it is rebuilt here without the padding, so 1e-07
  // prints as "1e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(buf, e + 1);
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  std::string digits;
  for (char* p = buf; p < e; ++p) {
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  }
  if (v < 0) out.push_back('-');
  // Both zeros print "0": -0.0 does not compare below zero, so it gets no sign.
  if (a == 0) {
    out.push_back('0');
    return;
  }
  // Example: 0.0015 gives digits "15", exp -3, point -2, hence "0.0015"; 1234.5 gives digits
  // "12345", point 4, hence "1234.5"; 1200 gives digits "12", point 4, hence "1200".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; every other byte, UTF-8 included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string QuoteForLog(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t n = std::min(text.size(), max_bytes);
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      // Bytes above 0x7e are escaped as well, so multi-byte UTF-8 text shows up as \xNN sequences.
      out += Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The note gives the full input length: 5000 bytes cut at 4096 end with "...(5000 bytes)".
  if (n < text.size()) out += Sprintf("...(%d bytes)", text.size());
  return out;
}
