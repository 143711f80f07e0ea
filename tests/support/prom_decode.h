// Test helpers for the exposition: decoding the delimited protocol-buffer format and gzip.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "proto/metrics.pb.h"

// Decodes a delimited stream of MetricFamily messages; false on any malformed part.
inline bool DecodeDelimited(const std::string& data, std::vector<io::prometheus::client::MetricFamily>* out) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  // Each message is a varint length followed by that many bytes. PushLimit confines the parse to
  // those bytes so that it cannot run into the next message, and ConsumedEntireMessage rejects a
  // message that ends before its limit. Empty data gives true and adds nothing.
  while (in.CurrentPosition() < static_cast<int>(data.size())) {
    uint32_t len = 0;
    if (!in.ReadVarint32(&len)) return false;
    auto limit = in.PushLimit(static_cast<int>(len));
    io::prometheus::client::MetricFamily f;
    if (!f.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return false;
    in.PopLimit(limit);
    out->push_back(std::move(f));
  }
  return true;
}

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<init failed>";
  // Output must fit in one buffer of 20 times the input plus 1024 bytes, for example 3024 bytes
  // for 100 bytes in. A single Z_FINISH call that cannot reach Z_STREAM_END in that room gives the
  // failure text.
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

