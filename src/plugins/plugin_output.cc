#include "plugins/plugin_output.h"

#include <simdjson.h>

#include "common/format.h"
#include "common/json_read.h"

namespace {

// The top-level list of an output, or an error in the decoder's words.
simdjson::error_code ParseList(simdjson::dom::parser& parser, std::string_view text,
                               simdjson::dom::element& root) {
  return jsonr::Parse(parser, text, root);  // integer literals beyond 64 bits read as doubles
}

}  // namespace

// Parsers are local: a parser keeps buffers sized by the largest document it has seen, and a
// plugin output may be megabytes once in a while.
NumericOutput DecodeNumericOutput(std::string_view text) {
  NumericOutput out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = ParseList(parser, text, root)) {
    out.status = Error(Errc::kInvalid, simdjson::error_message(err));
    return out;
  }
  if (root.is_null()) return out;
  simdjson::dom::array arr;
  if (root.get_array().get(arr)) {
    out.status = Error(Errc::kInvalid,
                       "json: cannot unmarshal non-array into Go value of type []*MetricValue");
    return out;
  }
  out.count = arr.size();
  // Each record is read as the sample form is everywhere (one reader for one job).
  MetricValueReader reader;
  auto records = reader.ParseArray(text);
  if (!records) {
    out.status = records.error();
    return out;
  }
  out.records = std::move(*records);
  return out;
}

Result<std::vector<StringMetricValue>> DecodeStringOutput(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = ParseList(parser, text, root)) {
    return Error(Errc::kInvalid, simdjson::error_message(err));
  }
  std::vector<StringMetricValue> out;
  if (root.is_null()) return out;
  simdjson::dom::array arr;
  if (root.get_array().get(arr)) {
    return Error(Errc::kInvalid,
                 "json: cannot unmarshal non-array into Go value of type []*StringMetricValue");
  }
  for (auto e : arr) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) {
      return Error(Errc::kInvalid,
                   "json: cannot unmarshal non-object into Go value of type StringMetricValue");
    }
    StringMetricValue m;
    Status s;
    if (!(s = jsonr::ReadMember(obj, "Metric", "StringMetricValue.Metric", m.Metric)) ||
        !(s = jsonr::ReadMember(obj, "Endpoint", "StringMetricValue.Endpoint", m.Endpoint)) ||
        !(s = jsonr::ReadMember(obj, "Tags", "StringMetricValue.Tags", m.Tags)) ||
        !(s = jsonr::ReadMember(obj, "Value", "StringMetricValue.Value", m.Value)) ||
        !(s = jsonr::ReadMember(obj, "Timestamp", "StringMetricValue.Timestamp", m.Timestamp))) {
      return s.error();
    }
    out.push_back(std::move(m));
  }
  return out;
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
      out += Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (n < text.size()) out += Sprintf("...(%d bytes)", text.size());
  return out;
}
