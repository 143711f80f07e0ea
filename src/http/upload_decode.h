// The reader of an uploaded batch (the body of the upload routes): its JSON form read straight
// into samples, at a cost bounded by what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "define/metric_value.h"
#include "grpc/transfer.h"

// Reads a batch in its JSON form ({"SessionId","Ip","MetricValues":[...],"Token"}; keys matched
// exactly, then ignoring case; of duplicates the first counts; unknown keys ignored; a value of
// the wrong type is an error).
Result<TransferRequest> ParseTransferRequestJson(std::string_view json);

// Decoding a pushed batch at a cost bounded by what it keeps: the text is read straight into
// samples, without a tree, and its bytes are reused for the decoded strings (it is overwritten).
// The samples kept are held only in their wire form, which never takes more bytes than their
// text.
struct BatchDecodeOptions {
  // Whether a sample passes the caller's checks. The first that does not is the last one
  // offered; later samples are read for form only. (When a later "MetricValues" member replaces
  // the first, its samples are offered from the start again.)
  std::function<bool(const MetricValueView&)> accept;
  // Told of each change of the bytes the kept samples hold (negative: given back); false stops
  // the decoding.
  std::function<bool(int64_t)> charge;
};
struct BatchDecode {
  Status status;             // not one batch record: the reader's text says why
  bool over_budget = false;  // charge said no: the decoding stopped there
  WireBatch batch;           // every sample (none when refused)
  int64_t total = 0;         // the number of samples in "MetricValues"
  // A sample did not pass accept: it is in refused_sample, each text cut to kRefusedTextBytes
  // (for a log line).
  bool refused = false;
  MetricValue refused_sample;
};
inline constexpr size_t kRefusedTextBytes = 1024;
BatchDecode DecodeTransferRequestInPlace(std::string& text, const BatchDecodeOptions& opts);

// The next capacity of a list of decoded samples that is full at old_cap, the reader standing at
// offset `at` of text (on the closing brace of the sample just read). Below 1024 the list
// doubles (16 at first); at 1024 the rest of the list is counted ahead once (counted is set) and
// the list grows once to hold it, since while a vector grows its old and new blocks are both
// held; after that it doubles again.
int64_t NextListCapacity(int64_t old_cap, std::string_view text, size_t at, bool& counted);
