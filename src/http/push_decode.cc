#include "http/push_decode.h"

#include <simdjson.h>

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

bool ReadStr(simdjson::dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool ReadInt(simdjson::dom::element v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.type() != simdjson::dom::element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

// Decodes one record; text selects string "Value"s. Mismatches are noted, decoding goes on.
template <class Rec>
void DecodeRecord(simdjson::dom::element e, bool text, Rec& rec, Mismatch& m) {
  if (e.is_null()) return;
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) {
    Note(m, "", false);
    return;
  }
  for (auto [key, v] : obj) {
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
          if (v.is_null()) continue;
          double d;
          if (v.get_double().get(d)) {
            Note(m, key, v.is_string());
            continue;
          }
          rec.Value = d;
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
Mismatch DecodeList(simdjson::dom::element root, bool text, std::vector<Rec>& out) {
  Mismatch m;
  if (root.is_null()) return m;
  simdjson::dom::array arr;
  if (root.get_array().get(arr)) {
    Note(m, "", false);
    m.text = "json: cannot unmarshal non-array into Go value of type []MetricValue";
    return m;
  }
  for (auto e : arr) {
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
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = jsonr::Parse(parser, first, root)) {  // reads every number the writer prints
    out.failure = UpdateDecodeFailure::kBadType;
    out.error = first.empty() ? "EOF" : simdjson::error_message(err);
    return out;
  }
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
