/*
 * Writes and reads the protobuf wire bytes of a transfer request's sample entries by hand.
 * AppendSampleWire first sums an entry's length using the same skip rules its appenders follow,
 * which leave out empty texts and zero numbers. It then writes the entry's tag and that length,
 * followed by each set field in field-number order. ReadSampleWire walks a buffer of such entries
 * and hands each one to a callback as views into the buffer. EncodeBatch copies a request's header
 * fields into a WireBatch and appends every sample to its value buffer.
 */
#include "grpc/transfer_wire.h"

#include <cstdint>
#include <cstring>

namespace {

// Protobuf wire types; the low three bits of every tag carry one of them.
enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };
// Field numbers of talvex.TransferRequest.MetricValue.
enum SampleWireField {
  kMetric = 4,
  kEndpoint = 5,
  kTags = 6,
  kValue = 7,
  kTimestamp = 8,
  kMetricType = 9,
  kFrequency = 10
};

// Little-endian base-128: seven bits per byte, with the high bit set on every byte but the last.
// Example: 300 is written as 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Counts the bytes AppendVarint would write, without writing them; 127 takes 1 byte and 128 takes
// 2.
size_t VarintBytes(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The tag is field << 3 | wire type. For fields 1 to 15 this fits in one byte, which the size
// helpers below rely on when they count the tag as 1.
void AppendTag(std::string& out, int field, WireType type) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | type);
}

// Size of a text field as AppendWireString writes it: 1 tag byte, the length varint and the bytes;
// 0 for an empty text, since that text is left out.
size_t StringFieldBytes(std::string_view text) {
  return text.empty() ? 0 : 1 + VarintBytes(text.size()) + text.size();
}

// Size of an int field as AppendInt writes it. A negative value counts as a full 64-bit varint of
// ten bytes, plus the tag.
size_t IntFieldBytes(int64_t v) { return v == 0 ? 0 : 1 + VarintBytes(static_cast<uint64_t>(v)); }

// Copies the double's bit pattern, so that -0.0 (sign bit only) differs from 0.0 and counts as
// set.
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

void AppendInt(std::string& out, int field, int64_t v) {
  // Zero is the default and is left out, matching the 0 that IntFieldBytes counts for it.
  if (v == 0) return;
  AppendTag(out, field, kVarint);
  AppendVarint(out, static_cast<uint64_t>(v));  // negative: ten bytes, as int64 is written
}

// Reads a varint at *p; false when it does not end before end or takes more than ten bytes.
bool ReadVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  // shift < 70 caps the read at ten bytes, the most a 64-bit varint takes. p is advanced past
  // every byte read, even when the read fails.
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    uint8_t b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

}  // namespace

void AppendWireString(std::string& out, int field, std::string_view text) {
  if (text.empty()) return;
  AppendTag(out, field, kLengthDelimited);
  // The length is the byte count of text, not its character count.
  AppendVarint(out, text.size());
  out.append(text);
}

void AppendSampleWire(std::string& out, const MetricValueView& m) {
  const uint64_t bits = DoubleBits(m.Value);
  // The length must be written before the entry's bytes, so it is summed from the same skip rules
  // the appends below follow. The 9 is a fixed64 Value's tag byte plus its eight bytes. If this
  // sum and an append disagree, the length prefix no longer matches the bytes that follow.
  size_t len = StringFieldBytes(m.Metric) + StringFieldBytes(m.Endpoint) +
               StringFieldBytes(m.Tags) + (bits != 0 ? 9 : 0) + IntFieldBytes(m.Timestamp) +
               StringFieldBytes(m.MetricType) + IntFieldBytes(m.Frequency);
  AppendTag(out, kWireMetricValues, kLengthDelimited);
  AppendVarint(out, len);
  AppendWireString(out, kMetric, m.Metric);
  AppendWireString(out, kEndpoint, m.Endpoint);
  AppendWireString(out, kTags, m.Tags);
  if (bits != 0) {  // -0.0 too, as the generated code compares the bits
    AppendTag(out, kValue, kFixed64);
    // fixed64 is little-endian, so the low byte goes first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  }
  AppendInt(out, kTimestamp, m.Timestamp);
  AppendWireString(out, kMetricType, m.MetricType);
  AppendInt(out, kFrequency, m.Frequency);
}

bool ReadSampleWire(std::string_view values, const std::function<bool(const MetricValueView&)>& fn) {
  const char* p = values.data();
  const char* end = p + values.size();
  // Every top-level entry must carry this tag; any other field, such as a session id or token,
  // makes the read fail.
  const uint64_t entry_tag = (kWireMetricValues << 3) | kLengthDelimited;
  while (p < end) {
    uint64_t tag = 0, len = 0;
    if (!ReadVarint(p, end, tag) || tag != entry_tag) return false;
    // The length is checked against what remains, so entry_end never passes end.
    if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
    const char* entry_end = p + len;
    MetricValueView m;
    while (p < entry_end) {
      if (!ReadVarint(p, entry_end, tag)) return false;
      const uint64_t field = tag >> 3;
      const uint64_t type = tag & 7;
      // All text fields share one branch through a pointer to the member to fill. A field number
      // that is not a text gives null and falls through to the other branches.
      std::string_view* text = field == kMetric       ? &m.Metric
                               : field == kEndpoint   ? &m.Endpoint
                               : field == kTags       ? &m.Tags
                               : field == kMetricType ? &m.MetricType
                                                      : nullptr;
      uint64_t v = 0;
      if (text && type == kLengthDelimited) {
        if (!ReadVarint(p, entry_end, v) || v > static_cast<uint64_t>(entry_end - p)) return false;
        *text = std::string_view(p, v);
        p += v;
      } else if (field == kValue && type == kFixed64) {
        if (entry_end - p < 8) return false;
        // Rebuilds the double from its little-endian bytes, the inverse of the write in
        // AppendSampleWire.
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
        std::memcpy(&m.Value, &v, sizeof v);
        p += 8;
      } else if ((field == kTimestamp || field == kFrequency) && type == kVarint) {
        if (!ReadVarint(p, entry_end, v)) return false;
        (field == kTimestamp ? m.Timestamp : m.Frequency) = static_cast<int64_t>(v);
      } else {
        return false;  // not a field AppendSampleWire writes
      }
    }
    // fn returning false stops the walk early; that still counts as a successful read.
    if (!fn(m)) break;
  }
  return true;
}

WireBatch EncodeBatch(const TransferRequest& req) {
  WireBatch b;
  b.SessionId = req.SessionId;
  b.Ip = req.Ip;
  b.Token = req.Token;
  // Each sample becomes one entry appended to the values buffer, and count records how many
  // entries it holds.
  for (const MetricValue& m : req.MetricValues) AppendSampleWire(*b.values, m);
  b.count = static_cast<int64_t>(req.MetricValues.size());
  return b;
}
