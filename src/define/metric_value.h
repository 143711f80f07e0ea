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

// A sample whose texts are held elsewhere (the parsed input of a decoder): what a decoded sample
// is checked and encoded from before, or instead of, being copied into a MetricValue.
struct MetricValueView {
  std::string_view Metric;
  std::string_view Endpoint;
  std::string_view Tags;
  double Value = 0;
  int64_t Timestamp = 0;
  std::string_view MetricType;
  int64_t Frequency = 0;

  MetricValueView() = default;
  MetricValueView(const MetricValue& m)  // NOLINT: a sample is viewed where a view is asked for
      : Metric(m.Metric), Endpoint(m.Endpoint), Tags(m.Tags), Value(m.Value),
        Timestamp(m.Timestamp), MetricType(m.MetricType), Frequency(m.Frequency) {}
  MetricValue Copy() const {
    return MetricValue{std::string(Metric), std::string(Endpoint), std::string(Tags), Value,
                       Timestamp,           std::string(MetricType), Frequency};
  }
};

// A tag value from outside (process, watch, user and kernel-log rule names) with ",", "=" and
// every control character replaced by "_": such names come from any local user or from the
// heartbeat service and must not forge tag keys or break a line.
std::string TagValue(std::string_view s);

// The heap bytes a sample's texts hold beyond the record itself.
size_t HeapBytes(const MetricValue& m);

// value rounded to one decimal as printing it with "%.1f" and reading it back does.
double RoundToTenth(double value);
// Value rounded by RoundToTenth; Tags joined with ",".
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const std::vector<std::string>& tags, double value);
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           std::string_view tag, double value);

// Appends the sample's JSON form; returns false (appending nothing) when Value is not finite.
bool AppendMetricValueJson(std::string& out, const MetricValue& m);
// The JSON form, or "" when Value is not finite.
std::string MetricValueToJson(const MetricValue& m);

// The sample's members as a decoder sees them, read from a tree or straight from parse events:
// for each field the one member that counts (the key in its own spelling, else the first key
// equal to it ignoring letter case; later duplicates are ignored), its JSON type and its value.
// Values nested in a member are not kept, only their type. Texts point into the parsed input.
enum SampleField {
  kFieldMetric,
  kFieldEndpoint,
  kFieldTags,
  kFieldValue,
  kFieldTimestamp,
  kFieldMetricType,
  kFieldFrequency,
  kSampleFields
};
struct SampleMember {
  enum Kind : uint8_t { kAbsent, kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };
  Kind kind = kAbsent;
  bool exact = false;   // the key in its own spelling
  uint32_t order = 0;   // position among the sample's members
  std::string_view key;  // as written
  std::string_view text;  // kString
  int64_t i = 0;          // kInt64
  uint64_t u = 0;         // kUint64
  double d = 0;           // kDouble
};
struct SampleMembers {
  SampleMember::Kind element = SampleMember::kObject;  // the sample's own JSON type
  SampleMember field[kSampleFields];
};
// The field a key names: exact spelling first, then ignoring case; kSampleFields for none.
SampleField SampleFieldOf(std::string_view key, bool* exact);
// Offers a member to its field's slot (the rule above); false when the member does not count.
bool OfferSampleMember(SampleMembers& s, std::string_view key, uint32_t order, SampleMember** slot);
// The sample the members make (the rules and error texts of the sample reader).
Result<MetricValue> DecodeSampleMembers(const SampleMembers& s);
// The same sample with its texts left in the parsed input.
Result<MetricValueView> ViewSampleMembers(const SampleMembers& s);
// The same rules without making the sample: the error DecodeSampleMembers would give, if any.
Status CheckSampleMembers(const SampleMembers& s);

// The scalar parse events of a JSON reader (RapidJSON's handler concept), each made into a
// SampleMember and handed to Derived::Scalar; the streaming decoders of sample lists derive from
// it and add the key and container events.
template <class Derived>
class SampleScalarEvents {
 public:
  bool Null() { return Self().Scalar(Of(SampleMember::kNull)); }
  bool Bool(bool) { return Self().Scalar(Of(SampleMember::kBool)); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    SampleMember v = Of(SampleMember::kInt64);
    v.i = i;
    return Self().Scalar(v);
  }
  bool Uint64(uint64_t u) {
    SampleMember v = Of(SampleMember::kUint64);
    v.u = u;
    return Self().Scalar(v);
  }
  bool Double(double d) {
    SampleMember v = Of(SampleMember::kDouble);
    v.d = d;
    return Self().Scalar(v);
  }
  bool String(const char* s, unsigned n, bool) {
    SampleMember v = Of(SampleMember::kString);
    v.text = std::string_view(s, n);
    return Self().Scalar(v);
  }

 private:
  static SampleMember Of(SampleMember::Kind k) {
    SampleMember v;
    v.kind = k;
    return v;
  }
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// Collects one sample from parse events: Begin, then every event of the element until Done.
// Strings must outlive the collected members (in-place parses).
class SampleCollector {
 public:
  void Begin();
  bool Done() const { return done_; }
  const SampleMembers& members() const { return m_; }

  void Scalar(const SampleMember& v);  // a value that is neither array nor object
  void Key(std::string_view key);
  void Open(bool object);
  void Close();

 private:
  SampleMembers m_;
  SampleMember* cur_ = nullptr;
  unsigned depth_ = 0;
  uint32_t members_ = 0;
  bool done_ = false;
};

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
