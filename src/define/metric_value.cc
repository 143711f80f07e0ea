#include "define/metric_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/json.h"
#include "common/json_read.h"

std::string TagValue(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ',' || c == '=' || u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

size_t HeapBytes(const MetricValue& m) {
  size_t n = 0;
  for (const std::string* s : {&m.Metric, &m.Endpoint, &m.Tags, &m.MetricType}) {
    if (s->capacity() > 15) n += s->capacity() + 1;  // beyond the inline buffer
  }
  return n;
}

double RoundToTenth(double value) {
  if (!std::isfinite(value)) return value;
  // Whole numbers below 2^53 print as "<n>.0" and read back as themselves.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) return value;
  // Multiplying by ten rounds monotonically and every half (k + 0.5) below 2^52 is a double, so
  // the product lands on the same side of each half as the exact ten times the value, or on the
  // half itself. Off the half, the nearer whole number k is the digit printf writes, and k / 10
  // (one correctly rounded division) is the double strtod reads back.
  const double p = value * 10;
  if (std::fabs(p) < 4503599627370496.0) {
    const double below = std::floor(p);
    const double frac = p - below;  // exact at this size
    if (frac != 0.5) {
      const double k = frac < 0.5 ? below : below + 1;
      return k == 0 ? std::copysign(0.0, value) : k / 10;
    }
  }
  // Exact decimal rounding of the binary value (as printf), then the nearest double (as strtod).
  char buf[400];
  auto w = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  double out = value;
  if (w.ec == std::errc{}) std::from_chars(buf, w.ptr, out);
  return out;
}

// The texts are built in place at their final size: every collector pass makes its samples here,
// and an assignment to an empty string goes through the general replace path.
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value) {
  MetricValue m{std::string(metric), {}, {}, RoundToTenth(value), 0, std::string(metric_type), 0};
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) m.Tags.push_back(',');
    m.Tags += tags[i];
  }
  return m;
}

MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           std::string_view tag, double value) {
  return MetricValue{std::string(metric), {}, std::string(tag), RoundToTenth(value), 0,
                     std::string(metric_type), 0};
}

// Written without the general writer's bookkeeping: the spool writes millions of these.
bool AppendMetricValueJson(std::string& out, const MetricValue& m) {
  if (!std::isfinite(m.Value)) return false;
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(k);
    out.append("\":", 2);
  };
  auto integer = [&](int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  if (!m.Metric.empty()) { key("Metric"); AppendJsonString(out, m.Metric); }
  if (!m.Endpoint.empty()) { key("Endpoint"); AppendJsonString(out, m.Endpoint); }
  if (!m.Tags.empty()) { key("Tags"); AppendJsonString(out, m.Tags); }
  if (m.Value != 0) { key("Value"); AppendShortestDouble(out, m.Value); }
  if (m.Timestamp != 0) { key("Timestamp"); integer(m.Timestamp); }
  if (!m.MetricType.empty()) { key("MetricType"); AppendJsonString(out, m.MetricType); }
  if (m.Frequency != 0) { key("Frequency"); integer(m.Frequency); }
  out.push_back('}');
  return true;
}

std::string MetricValueToJson(const MetricValue& m) {
  std::string out;
  AppendMetricValueJson(out, m);
  return out;
}

namespace {

constexpr std::string_view kFieldNames[kSampleFields] = {
    "Metric", "Endpoint", "Tags", "Value", "Timestamp", "MetricType", "Frequency"};

const char* KindName(SampleMember::Kind k) {
  switch (k) {
    case SampleMember::kArray: return "array";
    case SampleMember::kObject: return "object";
    case SampleMember::kInt64:
    case SampleMember::kUint64:
    case SampleMember::kDouble: return "number";
    case SampleMember::kString: return "string";
    case SampleMember::kBool: return "bool";
    case SampleMember::kNull:
    case SampleMember::kAbsent: return "null";
  }
  return "value";
}

Error MemberTypeError(const SampleMember& v, std::string_view what, std::string_view want) {
  return Error(Errc::kInvalid, Sprintf("json: cannot unmarshal %s into field %s of type %s",
                                       KindName(v.kind), what, want));
}

SampleMember TreeMember(const jsonr::Value& e) {
  SampleMember v;
  if (e.IsNull()) {
    v.kind = SampleMember::kNull;
  } else if (e.IsBool()) {
    v.kind = SampleMember::kBool;
  } else if (e.IsUint64()) {
    v.kind = SampleMember::kUint64;
    v.u = e.GetUint64();
  } else if (e.IsInt64()) {
    v.kind = SampleMember::kInt64;
    v.i = e.GetInt64();
  } else if (e.IsNumber()) {
    v.kind = SampleMember::kDouble;
    v.d = e.GetDouble();
  } else if (e.IsString()) {
    v.kind = SampleMember::kString;
    v.text = jsonr::View(e);
  } else {
    v.kind = e.IsArray() ? SampleMember::kArray : SampleMember::kObject;
  }
  return v;
}

Result<MetricValue> Decode(const jsonr::Value& root) {
  SampleMembers s;
  if (!root.IsObject()) {
    s.element = TreeMember(root).kind;
    return DecodeSampleMembers(s);
  }
  uint32_t order = 0;
  for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it) {
    SampleMember* slot = nullptr;
    if (!OfferSampleMember(s, jsonr::View(it->name), order++, &slot)) continue;
    SampleMember v = TreeMember(it->value);
    v.exact = slot->exact;
    v.order = slot->order;
    v.key = slot->key;
    *slot = v;
  }
  return DecodeSampleMembers(s);
}

}  // namespace

SampleField SampleFieldOf(std::string_view key, bool* exact) {
  for (int f = 0; f < kSampleFields; ++f) {
    if (key == kFieldNames[f]) {
      *exact = true;
      return static_cast<SampleField>(f);
    }
  }
  *exact = false;
  for (int f = 0; f < kSampleFields; ++f) {
    if (EqualFold(key, kFieldNames[f])) return static_cast<SampleField>(f);
  }
  return kSampleFields;
}

bool OfferSampleMember(SampleMembers& s, std::string_view key, uint32_t order, SampleMember** slot) {
  bool exact = false;
  SampleField f = SampleFieldOf(key, &exact);
  if (f == kSampleFields) return false;
  SampleMember& m = s.field[f];
  // An exact key replaces a case-folded one; otherwise the first member stays.
  if (m.kind != SampleMember::kAbsent && (m.exact || !exact)) return false;
  m = SampleMember();
  m.kind = SampleMember::kNull;  // until its value arrives
  m.exact = exact;
  m.order = order;
  m.key = key;
  *slot = &m;
  return true;
}

namespace {

// Reads the members into out, or only checks them when out is null.
Status ReadSampleMembers(const SampleMembers& s, MetricValueView* out) {
  if (s.element != SampleMember::kObject) {
    return Error(Errc::kInvalid, "json: cannot unmarshal non-object into Go value of type MetricValue");
  }
  MetricValueView scratch;
  MetricValueView& m = out ? *out : scratch;
  std::string_view* strings[kSampleFields] = {&m.Metric, &m.Endpoint, &m.Tags, nullptr,
                                         nullptr,   &m.MetricType, nullptr};
  int64_t* ints[kSampleFields] = {nullptr, nullptr, nullptr, nullptr, &m.Timestamp, nullptr,
                                  &m.Frequency};
  for (int f = 0; f < kSampleFields; ++f) {
    const SampleMember& v = s.field[f];
    if (v.kind == SampleMember::kAbsent || v.kind == SampleMember::kNull) continue;
    auto what = [f] { return "MetricValue." + std::string(kFieldNames[f]); };  // for errors only
    if (strings[f]) {
      if (v.kind != SampleMember::kString) return MemberTypeError(v, what(), "string");
      *strings[f] = v.text;
    } else if (ints[f]) {
      if (v.kind == SampleMember::kInt64) {
        *ints[f] = v.i;
      } else if (v.kind == SampleMember::kUint64 && v.u <= static_cast<uint64_t>(INT64_MAX)) {
        *ints[f] = static_cast<int64_t>(v.u);
      } else if (v.kind == SampleMember::kUint64 || v.kind == SampleMember::kDouble) {
        std::string number;
        if (v.kind == SampleMember::kUint64) {
          number = Sprintf("%d", v.u);
        } else {
          AppendShortestDouble(number, v.d);
        }
        return Error(Errc::kInvalid,
                     Sprintf("json: cannot unmarshal number %s into field %s of type int64", number, what()));
      } else {
        return MemberTypeError(v, what(), "int64");
      }
    } else {  // Value
      switch (v.kind) {
        case SampleMember::kInt64: m.Value = static_cast<double>(v.i); break;
        case SampleMember::kUint64: m.Value = static_cast<double>(v.u); break;
        case SampleMember::kDouble: m.Value = v.d; break;
        default: return MemberTypeError(v, what(), "float64");
      }
    }
  }
  return OkStatus();
}

}  // namespace

Result<MetricValue> DecodeSampleMembers(const SampleMembers& s) {
  auto v = ViewSampleMembers(s);
  if (!v) return v.error();
  return v->Copy();
}

Result<MetricValueView> ViewSampleMembers(const SampleMembers& s) {
  MetricValueView m;
  if (auto st = ReadSampleMembers(s, &m); !st) return st.error();
  return m;
}

Status CheckSampleMembers(const SampleMembers& s) { return ReadSampleMembers(s, nullptr); }

void SampleCollector::Begin() {
  m_ = SampleMembers();
  cur_ = nullptr;
  depth_ = 0;
  members_ = 0;
  done_ = false;
}

void SampleCollector::Scalar(const SampleMember& v) {
  if (depth_ == 0) {
    m_.element = v.kind;
    done_ = true;
  } else if (depth_ == 1 && cur_) {
    SampleMember kept = v;
    kept.exact = cur_->exact;
    kept.order = cur_->order;
    kept.key = cur_->key;
    *cur_ = kept;
    cur_ = nullptr;
  }
}

void SampleCollector::Key(std::string_view key) {
  cur_ = nullptr;
  if (depth_ == 1) OfferSampleMember(m_, key, members_++, &cur_);
}

void SampleCollector::Open(bool object) {
  SampleMember::Kind k = object ? SampleMember::kObject : SampleMember::kArray;
  if (depth_ == 0) {
    m_.element = k;
  } else if (depth_ == 1 && cur_) {
    cur_->kind = k;
    cur_ = nullptr;
  }
  ++depth_;
}

void SampleCollector::Close() {
  if (--depth_ == 0) done_ = true;
}

namespace {

// The form the writer produces (known keys in their own spelling, each once, values of their
// own types; unknown members with scalar values), decoded straight from the parse events
// without a tree. Anything else stops the parse; the tree decoder then owns the rules
// (letter case, null, duplicates) and the error texts.
class CanonicalSample : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CanonicalSample> {
 public:
  explicit CanonicalSample(MetricValue& m) : m_(m) {}

  bool StartObject() { return depth_++ == 0; }
  bool EndObject(rapidjson::SizeType) { return true; }
  bool StartArray() { return false; }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view k(s, n);
    static constexpr std::string_view kKeys[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                 "Timestamp", "MetricType", "Frequency"};
    field_ = kUnknown;
    for (int i = 0; i < 7; ++i) {
      if (k == kKeys[i]) {
        if (seen_ & (1u << i)) return false;
        seen_ |= 1u << i;
        field_ = static_cast<Field>(i);
        return true;
      }
    }
    for (std::string_view known : kKeys) {
      if (EqualFold(k, known)) return false;
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string* target = nullptr;
    switch (field_) {
      case kMetric: target = &m_.Metric; break;
      case kEndpoint: target = &m_.Endpoint; break;
      case kTags: target = &m_.Tags; break;
      case kMetricType: target = &m_.MetricType; break;
      case kUnknown: return depth_ == 1;
      default: return false;
    }
    target->assign(s, n);
    return true;
  }
  bool Int(int i) { return Integer(i); }
  bool Uint(unsigned u) { return Integer(u); }
  bool Int64(int64_t i) { return Integer(i); }
  bool Uint64(uint64_t u) {
    if (field_ == kValue) return Number(static_cast<double>(u));
    return u <= static_cast<uint64_t>(INT64_MAX) ? Integer(static_cast<int64_t>(u)) : false;
  }
  bool Double(double d) { return Number(d); }
  bool Default() { return depth_ == 1 && field_ == kUnknown; }  // null and bool

 private:
  enum Field { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kUnknown };

  bool Integer(int64_t v) {
    switch (field_) {
      case kTimestamp: m_.Timestamp = v; return true;
      case kFrequency: m_.Frequency = v; return true;
      case kValue: m_.Value = static_cast<double>(v); return true;
      case kUnknown: return depth_ == 1;
      default: return false;
    }
  }
  bool Number(double d) {
    if (field_ == kValue) {
      m_.Value = d;
      return true;
    }
    return field_ == kUnknown && depth_ == 1;
  }

  MetricValue& m_;
  unsigned depth_ = 0;
  unsigned seen_ = 0;
  Field field_ = kUnknown;
};

}  // namespace

Result<std::vector<MetricValue>> DecodeMetricValueArray(const rapidjson::Value& arr) {
  if (!arr.IsArray()) {
    return Error(Errc::kInvalid, "json: cannot unmarshal non-array into Go value of type []*MetricValue");
  }
  std::vector<MetricValue> out;
  out.reserve(arr.Size());
  for (const jsonr::Value& e : arr.GetArray()) {
    auto m = Decode(e);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

struct MetricValueReader::Impl {
  // The written form: a short ASCII line is parsed from a copy, in place (no UTF-8 to check,
  // strings scanned 16 bytes at a time); anything else straight from the text.
  alignas(16) char line[1024];
  jsonr::Scratch scratch;
  // Every other form.
  jsonr::Parser parser;

  // Copies text into line with its terminating NUL; false for a text too long or not ASCII.
  bool CopyAscii(std::string_view text) {
    if (text.size() + 16 > sizeof line) return false;  // the scan reads whole aligned blocks
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      std::memcpy(line + i, &w, 8);
      high |= w;
    }
    for (; i < text.size(); ++i) {
      line[i] = text[i];
      high |= static_cast<unsigned char>(text[i]);
    }
    line[i] = '\0';
    return (high & 0x8080808080808080u) == 0;
  }
};

MetricValueReader::MetricValueReader() : impl_(new Impl()) {}
MetricValueReader::~MetricValueReader() { delete impl_; }

Result<MetricValue> MetricValueReader::Parse(std::string_view json) {
  {
    MetricValue m;
    CanonicalSample fast(m);
    // The handler refuses every nested value, so the recursive reader stays one level deep.
    constexpr unsigned kFlags = jsonr::kParseFlags & ~rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult r;
    if (impl_->CopyAscii(json)) {
      rapidjson::InsituStringStream in(impl_->line);
      constexpr unsigned kAscii = (kFlags & ~rapidjson::kParseValidateEncodingFlag) |
                                  rapidjson::kParseInsituFlag;
      r = jsonr::ParseStream<kAscii>(in, json.size(), fast, impl_->scratch);
    } else {
      r = jsonr::ParseSax<kFlags>(json, fast, impl_->scratch);
    }
    if (!r.IsError()) return m;
    if (r.Code() != rapidjson::kParseErrorTermination) {
      return Error(Errc::kInvalid, jsonr::ParseErrorText(r));
    }
  }
  if (auto s = impl_->parser.Parse(json); !s) return s.error();
  auto m = Decode(impl_->parser.root());
  impl_->parser.Clear();
  return m;
}

Result<std::vector<MetricValue>> MetricValueReader::ParseArray(std::string_view json) {
  if (auto s = impl_->parser.Parse(json); !s) return s.error();
  auto out = DecodeMetricValueArray(impl_->parser.root());
  impl_->parser.Clear();
  return out;
}

Result<MetricValue> ParseMetricValueJson(std::string_view json) {
  thread_local MetricValueReader reader;
  return reader.Parse(json);
}
