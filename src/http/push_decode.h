// The pure decoder of the /api/update body (no I/O, no upstream calls): a sample list with
// numeric or text values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "define/metric_value.h"
#include "grpc/transfer.h"

namespace http {

// The extent of the first JSON value in text (leading blanks skipped); the whole text when
// that value is not closed. Anything after the value is not looked at.
std::string_view FirstJsonValue(std::string_view text);

struct UpdateBody {
  bool text_values = false;             // the list came with string "Value"s
  std::vector<MetricValue> numeric;     // when !text_values
  std::vector<StringMetricValue> text;  // when text_values
};

enum class UpdateDecodeFailure {
  kNone,
  kNotUnique,  // string values mixed with another value type
  kBadType,    // bad JSON, empty body, another key of the wrong type
};

struct UpdateDecode {
  UpdateDecodeFailure failure = UpdateDecodeFailure::kNone;
  std::string error;  // the decoder's text, for the log
  bool over_budget = false;  // the charge said no (failure kBadType): the decoding stopped there
  UpdateBody body;
};

// Decodes the first JSON value of body as a list of samples (null: an empty list). Keys are
// matched exactly, then without regard to case, the first of duplicates counting; unknown keys
// are ignored. When the first type mismatch in document order is a "Value" given as a string,
// the list is read with text values. Records are kept up to the first with an empty "Metric" or
// "Endpoint" (the last kept); the rest is read for form only.
UpdateDecode DecodeUpdateBody(std::string_view body);
// The same straight from the parse events, body's bytes reused for the decoded strings (it is
// overwritten); charge is told of each change of the bytes the kept records hold and stops the
// decoding when it answers false.
UpdateDecode DecodeUpdateBodyInPlace(std::string& body, const std::function<bool(int64_t)>& charge);

}  // namespace http
