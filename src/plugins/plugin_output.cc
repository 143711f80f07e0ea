#include "plugins/plugin_output.h"

#include "common/format.h"
#include "common/json_read.h"

// Parsers are local: a plugin output may be megabytes once in a while, and its tree is given
// back when the decoding is done.
NumericOutput DecodeNumericOutput(std::string_view text) {
  NumericOutput out;
  jsonr::Parser parser;
  if (auto s = parser.Parse(text); !s) {
    out.status = s.error();
    return out;
  }
  const jsonr::Value& root = parser.root();
  if (root.IsNull()) return out;
  if (!root.IsArray()) {
    out.status = Error(Errc::kInvalid,
                       "json: cannot unmarshal non-array into Go value of type []*MetricValue");
    return out;
  }
  out.count = root.Size();
  // Each record is read as the sample form is everywhere (one reader for one job).
  auto records = DecodeMetricValueArray(root);
  if (!records) {
    out.status = records.error();
    return out;
  }
  out.records = std::move(*records);
  return out;
}

Result<std::vector<StringMetricValue>> DecodeStringOutput(std::string_view text) {
  jsonr::Parser parser;
  if (auto s = parser.Parse(text); !s) return s.error();
  const jsonr::Value& root = parser.root();
  std::vector<StringMetricValue> out;
  if (root.IsNull()) return out;
  if (!root.IsArray()) {
    return Error(Errc::kInvalid,
                 "json: cannot unmarshal non-array into Go value of type []*StringMetricValue");
  }
  for (const jsonr::Value& obj : root.GetArray()) {
    if (!obj.IsObject()) {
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

