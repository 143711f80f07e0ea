// Exposition of a registry: content negotiation by the Accept header, the text format 0.0.4,
// the delimited protocol-buffer format (io.prometheus.client.MetricFamily messages, each
// preceded by its length as a varint) and gzip compression.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "prom/prom.h"

namespace prom {

enum class Format { kText, kProtoDelimited };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kProtoDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// The format for an Accept header: its media ranges by falling quality (q=0 ranges skipped),
// the first that names a format served here wins: the delimited protocol-buffer format
// (application/vnd.google.protobuf with proto=io.prometheus.client.MetricFamily and
// encoding=delimited) or text/plain (without version or with version=0.0.4). Anything else,
// including an empty header, is the text format.
Format Negotiate(std::string_view accept);
// True when an Accept-Encoding header lists gzip with a quality above 0.
bool AcceptsGzip(std::string_view accept_encoding);
std::string_view ContentType(Format f);

// Appends every family of the registry in the format.
void Encode(const Registry& registry, Format f, std::string& out);

// The gzip (RFC 1952) form of data.
Result<std::string> Gzip(std::string_view data);

}  // namespace prom
