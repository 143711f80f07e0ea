/*
 * Supports reading JSON with RapidJSON. ReadNumber turns each number text that a parse relays into
 * an int64, a uint64 or a double. Parser builds one text's tree in pool memory that it reuses from
 * parse to parse. Find and the Read functions then pull typed fields out of that tree, with errors
 * that name the field. CountObjectsAhead scans raw, unchecked text only to size a reservation.
 */
#include "common/json_read.h"

#include <rapidjson/error/en.h>

#include <charconv>

#include "common/format.h"

namespace jsonr {

// ParseStream reports a depth overrun as kParseErrorTermination, which is also RapidJSON's code
// for a handler that stops the parse; both read as nesting too deep.
std::string ParseErrorText(const rapidjson::ParseResult& r) {
  const char* what = r.Code() == rapidjson::kParseErrorTermination
                         ? "nesting too deep"
                         : rapidjson::GetParseError_En(r.Code());
  return Sprintf("%s at offset %d", what, r.Offset());
}

size_t CountObjectsAhead(std::string_view rest, size_t min_bytes) {
  size_t n = 0;
  size_t start = 0;  // of the element object being scanned
  int depth = 0;     // below the array's elements
  bool in_string = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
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
    } else if (c == '{' || c == '[') {
      if (depth++ == 0) start = i;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) break;  // the array's own end
      // Only objects that are direct elements of the array count. With min_bytes 8 on
      // {"a":1},{"b":[2]}] the 7-byte first object is skipped, the 9-byte second is counted, and
      // the ']' that follows stops the scan with 1.
      if (depth == 0 && c == '}' && i + 1 - start >= min_bytes) ++n;
    }
  }
  return n;
}

namespace {
// Whether a number literal that no double holds is beyond the largest double (rather than below
// the smallest): its leading digit stands at a positive power of ten.
bool AboveOne(std::string_view t) {
  // Leading zeros leave order as it is, and each digit after the first nonzero one raises it:
  // "123" gives 2.
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t order = 0;  // of the leading nonzero digit, before the exponent
  bool seen = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (seen || t[i] != '0') {
      order += seen ? 1 : 0;
      seen = true;
    }
  }
  if (i < t.size() && t[i] == '.') {
    // With no nonzero integer digit, each fraction digit up to and including the first nonzero one
    // lowers order: "0.001" gives -3.
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (!seen) {
        --order;
        seen = t[i] != '0';
      }
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool minus = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && exp < 1'000'000; ++i) exp = exp * 10 + (t[i] - '0');
    if (minus) exp = -exp;
  }
  // "1e400" gives 0+400 > 0, so the number is too big; "1e-400" gives a negative sum, and
  // ReadNumber reads it as zero.
  return order + exp > 0;
}
}  // namespace

Number ReadNumber(std::string_view t) {
  Number n;
  const char* b = t.data();
  const char* e = b + t.size();
  // Integers are read only from texts with no fraction or exponent; a negative one goes to int64,
  // any other to uint64. A text that overflows its type falls through to a double, so
  // "18446744073709551616" reads as about 1.8446744073709552e19.
  if (t.find_first_of(".eE") == std::string_view::npos) {
    if (t[0] == '-') {
      auto r = std::from_chars(b, e, n.i);
      if (r.ec == std::errc() && r.ptr == e) {
        n.kind = Number::kInt64;
        return n;
      }
    } else {
      auto r = std::from_chars(b, e, n.u);
      if (r.ec == std::errc() && r.ptr == e) {
        n.kind = Number::kUint64;
        return n;
      }
    }
  }
  auto r = std::from_chars(b, e, n.d);  // correctly rounded
  if (r.ec == std::errc::result_out_of_range) {
    if (AboveOne(t)) {
      n.kind = Number::kTooBig;
      return n;
    }
    // from_chars leaves the value unmodified when the result is out of range, so an underflow is
    // set to zero here with the literal's sign.
    n.d = t[0] == '-' ? -0.0 : 0.0;
  }
  n.kind = Number::kDouble;
  return n;
}

// pool_ takes first_ as its first block, and doc_ allocates from pool_. They are declared in that
// order, so each is constructed before the next uses it.
Parser::Parser() : pool_(first_, sizeof first_), doc_(&pool_) {}

void Parser::Clear() {
  doc_.SetNull();
  pool_.Clear();  // keeps the first block
}

Status Parser::Parse(std::string_view text) {
  Clear();
  rapidjson::ParseResult result;
  auto fill = [&](rapidjson::Document& d) {
    result = ParseSax(text, d, scratch_);
    return !result.IsError();
  };
  // Populate builds doc_ from the events of the SAX parse. On failure no partial tree is kept, and
  // the Clear below gives back the pool memory.
  doc_.Populate(fill);
  if (result.IsError()) {
    Clear();
    return Error(Errc::kInvalid, ParseErrorText(result));
  }
  return {};
}

// Makes one pass over the members: an exact match returns at once, otherwise the first
// case-insensitive match is kept. With members "Name" and "name", key "name" gives the second and
// key "NAME" the first.
const Value* Find(const Value& obj, std::string_view key) {
  const Value* folded = nullptr;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    std::string_view k = View(it->name);
    if (k == key) return &it->value;
    if (!folded && EqualFold(k, key)) folded = &it->value;
  }
  return folded;
}

namespace {
const char* TypeName(const Value& e) {
  switch (e.GetType()) {
    case rapidjson::kArrayType: return "array";
    case rapidjson::kObjectType: return "object";
    case rapidjson::kNumberType: return "number";
    case rapidjson::kStringType: return "string";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "bool";
    case rapidjson::kNullType: return "null";
  }
  return "value";
}
Error TypeError(const Value& e, std::string_view what, std::string_view want) {
  return Error(Errc::kInvalid,
               Sprintf("json: cannot unmarshal %s into field %s of type %s", TypeName(e), what, want));
}
}  // namespace

Status ReadString(const Value& e, std::string_view what, std::string& out) {
  if (e.IsNull()) return {};
  if (!e.IsString()) return TypeError(e, what, "string");
  out.assign(View(e));
  return {};
}

Status ReadBool(const Value& e, std::string_view what, bool& out) {
  if (e.IsNull()) return {};
  if (!e.IsBool()) return TypeError(e, what, "bool");
  out = e.GetBool();
  return {};
}

Status ReadInt(const Value& e, std::string_view what, int64_t& out) {
  if (e.IsNull()) return {};
  // IsInt64 holds only for integers within int64 range. A uint64 above that range, or any double,
  // is refused with its value in the message; this includes an integral one, so "1e2" is reported
  // as "number 100".
  if (e.IsInt64()) {
    out = e.GetInt64();
    return {};
  }
  if (e.IsNumber()) {  // a fraction, an exponent, or beyond int64
    std::string number;
    if (e.IsUint64()) {
      number = Sprintf("%d", e.GetUint64());
    } else {
      AppendShortestDouble(number, e.GetDouble());
    }
    return Error(Errc::kInvalid, Sprintf("json: cannot unmarshal number %s into field %s of type int64",
                                         number, what));
  }
  return TypeError(e, what, "int64");
}

Status ReadInt32(const Value& e, std::string_view what, int32_t& out) {
  // v starts at out, so a null or absent value passes the range check and leaves out unchanged.
  int64_t v = out;
  if (auto s = ReadInt(e, what, v); !s) return s;
  if (v < INT32_MIN || v > INT32_MAX) {
    return Error(Errc::kInvalid,
                 Sprintf("json: cannot unmarshal number %d into field %s of type int32", v, what));
  }
  out = static_cast<int32_t>(v);
  return {};
}

Status ReadDouble(const Value& e, std::string_view what, double& out) {
  if (e.IsNull()) return {};
  if (!e.IsNumber()) return TypeError(e, what, "float64");
  out = e.GetDouble();
  return {};
}

Status ReadStringList(const Value& e, std::string_view what, std::vector<std::string>& out) {
  if (e.IsNull()) return {};
  if (!e.IsArray()) return TypeError(e, what, "[]string");
  // Elements are collected in v, and out is replaced only when all of them have been read, so a
  // bad element leaves out as it was.
  std::vector<std::string> v;
  v.reserve(e.Size());
  for (const Value& x : e.GetArray()) {
    std::string s;
    if (auto st = ReadString(x, what, s); !st) return st;  // null reads as ""
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return {};
}

namespace {
template <class T>
Status ReadFound(const Value& obj, std::string_view key, std::string_view what, T& out,
                 Status (*read)(const Value&, std::string_view, T&)) {
  const Value* e = Find(obj, key);
  if (!e) return {};
  return read(*e, what, out);
}
}  // namespace

Status ReadMember(const Value& obj, std::string_view key, std::string_view what, std::string& out) {
  return ReadFound(obj, key, what, out, ReadString);
}
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, bool& out) {
  return ReadFound(obj, key, what, out, ReadBool);
}
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, int64_t& out) {
  return ReadFound(obj, key, what, out, ReadInt);
}
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, int32_t& out) {
  return ReadFound(obj, key, what, out, ReadInt32);
}
Status ReadMember(const Value& obj, std::string_view key, std::string_view what, double& out) {
  return ReadFound(obj, key, what, out, ReadDouble);
}
Status ReadMember(const Value& obj, std::string_view key, std::string_view what,
                  std::vector<std::string>& out) {
  return ReadFound(obj, key, what, out, ReadStringList);
}

}  // namespace jsonr
