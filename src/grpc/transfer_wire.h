// The wire form of a transfer batch, written by hand: the bytes the generated code of
// talvex.TransferRequest writes for the same request, made straight from texts held elsewhere
// (an upload body decoded in place), so that an uploaded batch is held once, in the form it is
// sent in. gRPC-free header.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "define/metric_value.h"
#include "grpc/transfer.h"

// Field numbers of talvex.TransferRequest.
enum TransferRequestField { kWireSessionId = 1, kWireIp = 2, kWireMetricValues = 3, kWireToken = 4 };

// Appends a text field (its tag, its length, its bytes), or nothing when text is empty, as the
// generated code leaves empty texts out.
void AppendWireString(std::string& out, int field, std::string_view text);
// Appends m as one entry of a request's "MetricValues": its tag and length, then the fields
// that are set (texts not empty, numbers not 0; a Value of -0.0 is set) in number order.
void AppendSampleWire(std::string& out, const MetricValueView& m);
// An entry never takes more bytes than the sample's JSON form in a body: a text member's key,
// quotes and colon outweigh its tag and length, a "Value" member takes at least 9 bytes against
// 9, a "Timestamp" or "Frequency" at least 13 against at most 11; the entry's own tag and length
// take the braces' 2 bytes up to 127 bytes of fields, and past that (only texts get there) what
// the texts save pays for the rest.

// Reads entries written by AppendSampleWire back one at a time, while fn returns true; false
// when values is not a list of such entries. The views point into values.
bool ReadSampleWire(std::string_view values, const std::function<bool(const MetricValueView&)>& fn);

// The wire form of a batch as a local client hands it over.
WireBatch EncodeBatch(const TransferRequest& req);
