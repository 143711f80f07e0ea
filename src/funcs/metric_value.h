// The sample record every measurement travels as, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/fwd.h>

#include "common/error.h"

struct MetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;  // key=value pairs joined by ","
  double Value = 0;
  int64_t Timestamp = 0;
  std::string MetricType;
  int64_t Frequency = 0;

  bool operator==(const MetricValue&) const = default;
};

// A tag value from outside (process, watch, user and kernel-log rule names) with ",", "=" and
// every control character replaced by "_": such names come from any local user or from the
// heartbeat service and must not forge tag keys or break a line.
std::string TagValue(std::string_view s);

// Value rounded to one decimal as printf("%.1f") does; Tags joined with ",".
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value);
inline MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                                  std::string_view tag, double value) {
  return NewMetricValue(metric, metric_type, std::vector<std::string>{std::string(tag)}, value);
}

// Appends the sample's JSON form; returns false (appending nothing) when Value is not finite.
bool AppendMetricValueJson(std::string& out, const MetricValue& m);
// The JSON form, or "" when Value is not finite.
std::string MetricValueToJson(const MetricValue& m);

// Reads one JSON object in the sample form (keys matched exactly, then ignoring case; unknown
// keys ignored; a value of the wrong type fails the record).
Result<MetricValue> ParseMetricValueJson(std::string_view json);

// The samples of a parsed JSON array (see common/json_read.h); the first bad one fails all.
Result<std::vector<MetricValue>> DecodeMetricValueArray(const rapidjson::Value& arr);

// Reuses one parser for many lines (the spool replay and the push API).
class MetricValueReader {
 public:
  MetricValueReader();
  ~MetricValueReader();
  MetricValueReader(const MetricValueReader&) = delete;
  MetricValueReader& operator=(const MetricValueReader&) = delete;

  Result<MetricValue> Parse(std::string_view json);
  // A JSON array of samples (or a single object); the whole input fails on the first bad one.
  Result<std::vector<MetricValue>> ParseArray(std::string_view json);

 private:
  struct Impl;
  Impl* impl_;
};
