#include "http/push_decode.h"

#include "common/format.h"
#include "common/json_read.h"

namespace http {
namespace {

struct Mismatch {
  bool seen = false;
  bool string_value = false;  // the first mismatch is a "Value" given as a string
  std::string text;
};

enum class Field { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kNone };

Field FieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Metric", Field::kMetric},       {"Endpoint", Field::kEndpoint},
      {"Tags", Field::kTags},           {"Value", Field::kValue},
      {"Timestamp", Field::kTimestamp}, {"MetricType", Field::kMetricType},
      {"Frequency", Field::kFrequency}};
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (EqualFold(key, name)) return f;
  }
  return Field::kNone;
}

void Note(Mismatch& m, std::string_view key, bool string_value) {
  if (m.seen) return;
  m.seen = true;
  m.string_value = string_value;
  m.text = "json: cannot unmarshal into Go struct field MetricValue." + std::string(key);
}

bool ReadStr(const jsonr::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out.assign(jsonr::View(v));
  return true;
}

bool ReadInt(const jsonr::Value& v, int64_t& out) {
  if (v.IsNull()) return true;
  if (!v.IsInt64()) return false;
  out = v.GetInt64();
  return true;
}

// Decodes one record; text selects string "Value"s. Mismatches are noted, decoding goes on.
template <class Rec>
void DecodeRecord(const jsonr::Value& e, bool text, Rec& rec, Mismatch& m) {
  if (e.IsNull()) return;
  if (!e.IsObject()) {
    Note(m, "", false);
    return;
  }
  for (auto it = e.MemberBegin(); it != e.MemberEnd(); ++it) {
    std::string_view key = jsonr::View(it->name);
    const jsonr::Value& v = it->value;
    Field f = FieldOf(key);
    bool ok = true;
    switch (f) {
      case Field::kMetric: ok = ReadStr(v, rec.Metric); break;
      case Field::kEndpoint: ok = ReadStr(v, rec.Endpoint); break;
      case Field::kTags: ok = ReadStr(v, rec.Tags); break;
      case Field::kTimestamp: ok = ReadInt(v, rec.Timestamp); break;
      case Field::kValue:
        if constexpr (std::is_same_v<Rec, StringMetricValue>) {
          ok = ReadStr(v, rec.Value);
          if (!ok) Note(m, key, false);
          continue;
        } else {
          if (v.IsNull()) continue;
          if (!v.IsNumber()) {
            Note(m, key, v.IsString());
            continue;
          }
          rec.Value = v.GetDouble();
          continue;
        }
      case Field::kMetricType:
        if constexpr (std::is_same_v<Rec, MetricValue>) ok = ReadStr(v, rec.MetricType);
        break;
      case Field::kFrequency:
        if constexpr (std::is_same_v<Rec, MetricValue>) ok = ReadInt(v, rec.Frequency);
        break;
      case Field::kNone: break;
    }
    (void)text;
    if (!ok) Note(m, key, false);
  }
}

template <class Rec>
Mismatch DecodeList(const jsonr::Value& root, bool text, std::vector<Rec>& out) {
  Mismatch m;
  if (root.IsNull()) return m;
  if (!root.IsArray()) {
    Note(m, "", false);
    m.text = "json: cannot unmarshal non-array into Go value of type []MetricValue";
    return m;
  }
  for (const jsonr::Value& e : root.GetArray()) {
    Rec rec;
    DecodeRecord(e, text, rec, m);
    out.push_back(std::move(rec));
  }
  return m;
}

}  // namespace

std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return text;
  char c = text[i];
  if (c != '[' && c != '{' && c != '"') {
    size_t j = i;
    while (j < text.size() && std::string_view(" \t\r\n[]{},:\"").find(text[j]) == std::string_view::npos) ++j;
    return text.substr(0, j);
  }
  int depth = 0;
  bool in_string = false;
  for (size_t j = i; j < text.size(); ++j) {
    char d = text[j];
    if (in_string) {
      if (d == '\\') ++j;
      else if (d == '"') {
        in_string = false;
        if (depth == 0) return text.substr(0, j + 1);
      }
      continue;
    }
    if (d == '"') in_string = true;
    else if (d == '[' || d == '{') ++depth;
    else if (d == ']' || d == '}') {
      if (--depth == 0) return text.substr(0, j + 1);
    }
  }
  return text;
}

UpdateDecode DecodeUpdateBody(std::string_view body) {
  UpdateDecode out;
  std::string_view first = FirstJsonValue(body);
  jsonr::Parser parser;
  if (auto s = parser.Parse(first); !s) {  // reads every number the writer prints
    out.failure = UpdateDecodeFailure::kBadType;
    out.error = first.empty() ? "EOF" : s.error().text;
    return out;
  }
  const jsonr::Value& root = parser.root();
  Mismatch m = DecodeList(root, false, out.body.numeric);
  if (!m.seen) return out;
  out.body.numeric.clear();
  if (!m.string_value) {
    out.failure = UpdateDecodeFailure::kBadType;
    out.error = m.text;
    return out;
  }
  Mismatch again = DecodeList(root, true, out.body.text);
  if (again.seen) {
    out.body.text.clear();
    out.failure = UpdateDecodeFailure::kNotUnique;
    out.error = again.text;
    return out;
  }
  out.body.text_values = true;
  return out;
}

bool ValidMetricName(std::string_view name) {
  int separators = 0;
  bool prev_sep = true;  // a separator may not open the name
  for (char c : name) {
    bool sep = c == '.' || c == '_';
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!sep && !word) return false;
    if (sep) {
      if (prev_sep) return false;
      ++separators;
    }
    prev_sep = sep;
  }
  return !prev_sep && separators >= 2;
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

std::optional<UploadCheckFailure> CheckUploadSamples(const std::vector<MetricValue>& samples) {
  for (const auto& m : samples) {
    if (m.Metric.empty() || m.Endpoint.empty()) {
      return UploadCheckFailure{kRetMetricEndpointNull, "metric or endpoint is null"};
    }
    if (m.Endpoint.find_first_of("\n|") != std::string::npos) {
      return UploadCheckFailure{kRetEndpointInvalid, "Endpoint contains invalid character, /n or |"};
    }
    if (!ValidMetricName(m.Metric)) return UploadCheckFailure{kRetMetricInvalid, "metric invalid"};
    if (m.Timestamp <= 0) {
      return UploadCheckFailure{kRetTimestampInvalid, "timestamp invalid, less than or equal zero"};
    }
    if (!ValidTags(m.Tags)) {
      return UploadCheckFailure{kRetTagsInvalid, "tags invalid, not in a=b format"};
    }
  }
  return std::nullopt;
}

}  // namespace http
