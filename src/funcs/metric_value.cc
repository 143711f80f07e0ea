/*
 * Builds the sample record, writes it as a compact JSON object and reads it back with a reusable
 * simdjson parser. NewMetricValue rounds the value and joins the tags. AppendMetricValueJson
 * writes only non-zero, non-empty fields in a fixed key order and refuses values that are not
 * finite. Decode maps each known key onto its field, Parse feeds it one object and ParseArray
 * feeds it each element of an array.
 */
#include "funcs/metric_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/json.h"
#include "common/json_read.h"

MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value) {
  MetricValue m;
  m.Metric = metric;
  m.MetricType = metric_type;
  // Rounding goes through printf text so the figure matches "%.1f": 3.14159 prints as "3.1" and
  // strtod reads back 3.1. Infinities and NaN are kept unchanged so that the JSON writer can
  // refuse them.
  if (std::isfinite(value)) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    m.Value = std::strtod(buf, nullptr);
  } else {
    m.Value = value;
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    // A comma goes before every tag but the first, so {"a=1","b=2"} gives "a=1,b=2". With no tags,
    // Tags stays empty.
    if (i) m.Tags.push_back(',');
    m.Tags += tags[i];
  }
  return m;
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
  // A zero Value or Timestamp is left out, and the decoder's default of 0 restores it on the way
  // back.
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

Result<MetricValue> Decode(simdjson::dom::element root) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    return Error(Errc::kInvalid, "json: cannot unmarshal non-object into Go value of type MetricValue");
  }
  MetricValue m;
  struct Field {
    std::string_view key;
    int kind;  // 0 string, 1 double, 2 int
    void* target;
  };
  // Each entry points at a field of m, so the loop writes straight into the record it returns;
  // kind selects the reader to use.
  const Field fields[] = {
      {"Metric", 0, &m.Metric},         {"Endpoint", 0, &m.Endpoint},
      {"Tags", 0, &m.Tags},             {"Value", 1, &m.Value},
      {"Timestamp", 2, &m.Timestamp},   {"MetricType", 0, &m.MetricType},
      {"Frequency", 2, &m.Frequency},
  };
  for (const auto& f : fields) {
    auto e = jsonr::Find(obj, f.key);
    // An absent key keeps the field's default. The first value of the wrong type ends the decode
    // with that error.
    if (!e) continue;
    std::string what = "MetricValue." + std::string(f.key);
    Status s;
    switch (f.kind) {
      case 0: s = jsonr::ReadString(*e, what, *static_cast<std::string*>(f.target)); break;
      case 1: s = jsonr::ReadDouble(*e, what, *static_cast<double*>(f.target)); break;
      default: s = jsonr::ReadInt(*e, what, *static_cast<int64_t*>(f.target)); break;
    }
    if (!s) return s.error();
  }
  return m;
}

}  // namespace

struct MetricValueReader::Impl {
  simdjson::dom::parser parser;
};

MetricValueReader::MetricValueReader() : impl_(new Impl()) {}
MetricValueReader::~MetricValueReader() { delete impl_; }

Result<MetricValue> MetricValueReader::Parse(std::string_view json) {
  simdjson::dom::element root;
  if (auto err = jsonr::Parse(impl_->parser, json, root)) {
    return Error(Errc::kInvalid, simdjson::error_message(err));
  }
  return Decode(root);
}

Result<std::vector<MetricValue>> MetricValueReader::ParseArray(std::string_view json) {
  simdjson::dom::element root;
  if (auto err = jsonr::Parse(impl_->parser, json, root)) {
    return Error(Errc::kInvalid, simdjson::error_message(err));
  }
  std::vector<MetricValue> out;
  simdjson::dom::array arr;
  if (root.get_array().get(arr)) {
    return Error(Errc::kInvalid, "json: cannot unmarshal non-array into Go value of type []*MetricValue");
  }
  // An element that is not an object, or that has a bad field, fails the whole array, and the
  // samples decoded so far are dropped.
  for (auto e : arr) {
    auto m = Decode(e);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

Result<MetricValue> ParseMetricValueJson(std::string_view json) {
  // Each thread gets its own reader, so the parser is never shared between threads and its buffers
  // are reused from call to call.
  thread_local MetricValueReader reader;
  return reader.Parse(json);
}
