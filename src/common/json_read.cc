#include "common/json_read.h"

#include <charconv>

#include "common/format.h"

namespace jsonr {

std::optional<std::string> WidenBigIntegers(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is in out
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    bool integral = true;
    while (end < text.size()) {
      char d = text[end];
      if (d == '.' || d == 'e' || d == 'E' || d == '+') {
        integral = false;
      } else if (d != '-' && (d < '0' || d > '9')) {
        break;
      }
      ++end;
    }
    std::string_view tok = text.substr(i, end - i);
    i = end - 1;
    if (!integral || tok == "-") continue;
    bool fits;
    if (tok[0] == '-') {
      int64_t v;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      fits = r.ec != std::errc::result_out_of_range;
    } else {
      uint64_t v;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      fits = r.ec != std::errc::result_out_of_range;
    }
    if (fits) continue;
    out.append(text.substr(copied, end - copied));
    out.append(".0");
    copied = end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

simdjson::error_code Parse(simdjson::dom::parser& parser, std::string_view text, element& out) {
  auto err = parser.parse(text.data(), text.size()).get(out);
  if (err != simdjson::NUMBER_ERROR) return err;
  auto wide = WidenBigIntegers(text);
  if (!wide) return err;
  return parser.parse(*wide).get(out);
}


std::optional<element> Find(object obj, std::string_view key) {
  std::optional<element> folded;
  for (auto field : obj) {
    if (field.key == key) return field.value;
    if (!folded && EqualFold(field.key, key)) folded = field.value;
  }
  return folded;
}

namespace {
const char* TypeName(element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}
Error TypeError(element e, std::string_view what, std::string_view want) {
  return Error(Errc::kInvalid,
               Sprintf("json: cannot unmarshal %s into field %s of type %s", TypeName(e), what, want));
}
}  // namespace

Status ReadString(element e, std::string_view what, std::string& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(e, what, "string");
  out.assign(s);
  return {};
}

Status ReadBool(element e, std::string_view what, bool& out) {
  if (e.is_null()) return {};
  bool b;
  if (e.get_bool().get(b)) return TypeError(e, what, "bool");
  out = b;
  return {};
}

Status ReadInt(element e, std::string_view what, int64_t& out) {
  if (e.is_null()) return {};
  if (e.type() == simdjson::dom::element_type::INT64) {
    out = e.get_int64().value_unsafe();
    return {};
  }
  if (e.type() == simdjson::dom::element_type::UINT64 || e.type() == simdjson::dom::element_type::DOUBLE) {
    return Error(Errc::kInvalid, Sprintf("json: cannot unmarshal number %s into field %s of type int64",
                                         simdjson::to_string(e), what));
  }
  return TypeError(e, what, "int64");
}

Status ReadInt32(element e, std::string_view what, int32_t& out) {
  int64_t v = out;
  if (auto s = ReadInt(e, what, v); !s) return s;
  if (v < INT32_MIN || v > INT32_MAX) {
    return Error(Errc::kInvalid,
                 Sprintf("json: cannot unmarshal number %d into field %s of type int32", v, what));
  }
  out = static_cast<int32_t>(v);
  return {};
}

Status ReadDouble(element e, std::string_view what, double& out) {
  if (e.is_null()) return {};
  double d;
  if (e.get_double().get(d)) return TypeError(e, what, "float64");
  out = d;
  return {};
}

Status ReadStringList(element e, std::string_view what, std::vector<std::string>& out) {
  if (e.is_null()) return {};
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return TypeError(e, what, "[]string");
  std::vector<std::string> v;
  for (element x : arr) {
    std::string s;
    if (x.is_null()) {
      v.emplace_back();
      continue;
    }
    if (auto st = ReadString(x, what, s); !st) return st;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return {};
}

namespace {
template <class T>
Status ReadFound(object obj, std::string_view key, std::string_view what, T& out,
                 Status (*read)(element, std::string_view, T&)) {
  auto e = Find(obj, key);
  if (!e) return {};
  return read(*e, what, out);
}
}  // namespace

Status ReadMember(object obj, std::string_view key, std::string_view what, std::string& out) {
  return ReadFound(obj, key, what, out, ReadString);
}
Status ReadMember(object obj, std::string_view key, std::string_view what, bool& out) {
  return ReadFound(obj, key, what, out, ReadBool);
}
Status ReadMember(object obj, std::string_view key, std::string_view what, int64_t& out) {
  return ReadFound(obj, key, what, out, ReadInt);
}
Status ReadMember(object obj, std::string_view key, std::string_view what, int32_t& out) {
  return ReadFound(obj, key, what, out, ReadInt32);
}
Status ReadMember(object obj, std::string_view key, std::string_view what, double& out) {
  return ReadFound(obj, key, what, out, ReadDouble);
}
Status ReadMember(object obj, std::string_view key, std::string_view what,
                  std::vector<std::string>& out) {
  return ReadFound(obj, key, what, out, ReadStringList);
}

}  // namespace jsonr
