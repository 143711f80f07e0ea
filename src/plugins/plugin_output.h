// The output a plugin prints on standard output, decoded. Pure functions (no I/O), so that
// they can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"  // QuoteForLog
#include "define/metric_value.h"
#include "grpc/transfer.h"

// Report type 0: a JSON list of sample objects (null counts as an empty list). Keys are matched
// without regard to letter case, unknown keys are ignored, a value of the wrong JSON type fails
// the whole output. `count` is the number of list entries whenever the text is a JSON list,
// also when decoding failed; 0 for text that is not JSON or not a list.
struct NumericOutput {
  std::vector<MetricValue> records;  // valid only when status is ok
  size_t count = 0;
  Status status;
};
NumericOutput DecodeNumericOutput(std::string_view text);

// Report type 1: the same list form with "Value" a JSON string (keys Metric, Endpoint, Tags,
// Value, Timestamp).
Result<std::vector<StringMetricValue>> DecodeStringOutput(std::string_view text);
