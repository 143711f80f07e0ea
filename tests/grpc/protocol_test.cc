// The wire form of the upstream records and session ids.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include "grpc/session_id.h"
#include "grpc/transfer_wire.h"
#include "proto/talvex.pb.h"

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so a byte of 0x3a gives "3a" and
// an empty input gives an empty string; failure messages show wire bytes this way.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned char so that bytes of 0x80 and above shift to 8..15 and do not
  // index the table with a negative value.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Each message is serialized by the generated code and compared with fixed bytes, so a changed
// field number, packing or default rule in the schema fails here.
TEST(Protocol, FieldNumbersOnTheWire) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want_hex;
  };
  talvex::TransferRequest::MetricValue mv;
  mv.set_metric("m");
  // Only the timestamp is meaningful here; value is set to zero to show that a proto3 scalar equal
  // to its default is left off the wire.
  talvex::TransferRequest::MetricValue zero;
  zero.set_value(0);
  zero.set_timestamp(1);
  talvex::TransferResponse resp;
  resp.set_total(3);
  resp.set_sessionid("s");
  // Monitor ports are never added to this message, so its bytes show that an empty repeated field
  // writes nothing at all.
  talvex::MonitorItemsResponse items;
  items.set_sessionid("x");
  // Two ports in one message show that repeated integers are written as one packed,
  // length-prefixed field rather than one field per element.
  talvex::MonitorItemsResponse ports;
  ports.add_monitorports(80);
  ports.add_monitorports(443);
  talvex::KernelLogConfResponse klog;
  klog.add_klogconfs()->set_id(1);
  klog.set_sessionid("k");
  talvex::HeartbeatAliveRequest alive;
  alive.set_count(2);
  const Case cases[] = {
      {"MetricValue.Metric is field 4", mv.SerializeAsString(), "22016d"},
      {"Value 0 is not written", zero.SerializeAsString(), "4001"},
      {"TransferResponse Total 11, SessionId 15", resp.SerializeAsString(), "5803" "7a0173"},
      {"empty MonitorPorts carries no field 3", items.SerializeAsString(), "220178"},
      {"MonitorPorts packed", ports.SerializeAsString(), "1a0350bb03"},
      {"KlogConfs 6, SessionId 7", klog.SerializeAsString(), "32020801" "3a016b"},
      {"HeartbeatAliveRequest Count 4", alive.SerializeAsString(), "2002"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE puts the case name into any failure from the check below, so the failing
    // message is named.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes), c.want_hex);
  }
  // Parsing the bytes without a value field still reads value() as 0, so leaving zero off the wire
  // loses nothing for a reader.
  talvex::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_EQ(back.value(), 0);
}

TEST(Protocol, SessionIdIsCanonicalUuidV4) {
  // Lowercase hex in 8-4-4-4-12 groups, the version digit fixed at 4 and the variant digit one of
  // 8, 9, a or b.
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionId();
    ASSERT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  // All 1000 ids went into a set, so a size of 1000 means no id repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

// A batch held in its wire form is sent as exactly the bytes the generated code writes for the
// same request, and reads back unchanged, whatever its samples hold.
TEST(Protocol, HandEncodedBatchIsTheGeneratedOne) {
  // 70000 is above 16383 and below 2^21, so its length prefix takes three varint bytes.
  const std::string big(70000, 'x');  // a length of three varint bytes
  // 2^21 bytes is the smallest length whose prefix takes four varint bytes.
  const std::string huge(1u << 21, 'y');
  // The samples cover lengths at one to four prefix bytes, negative and extreme numbers, -0.0,
  // non-ASCII text and empty fields, each of which the hand encoder must write exactly as the
  // generated code does.
  const std::vector<MetricValue> samples = {
      {"cpu.idle", "10.1.2.3", "core=0,mode=user", 97.5, 1700000000, "gauge", 60},
      {"m", "e", "", 0, 1, "", 0},                          // empty tags, nothing else set
      {"a.b.c", "e", "", -0.0, 1, "", 0},                   // -0.0 is set, unlike 0
      {"a.b.c", "e", "", 1e308, INT64_MAX, "counter", -1},  // ten-byte varint
      {"a.b.c", "e", "", -4.9e-324, INT64_MIN, "", INT64_MAX},
      {"zh.指标.温度", "höst-ü", "城市=北京,emoji=🙂", 3.25, 1, "GAUGE", 1},
      {"m.n.o", big, "k=" + big, 1, 1, big, 127},  // lengths past one and two varint bytes
      {"m.n.o", "e", "t=" + huge, 2, 128, "", 16384},
  };
  struct Case {
    const char* name;
    std::string session, ip, token;
    std::vector<MetricValue> values;
  };
  const Case cases[] = {
      {"every sample", "s-1", "10.0.0.9", "tok", samples},
      {"one sample, no session, ip or token", "", "", "", {samples[1]}},
      {"utf-8 header", "会话", "::1", "t🙂", {samples[5], samples[0]}},
      {"no samples", "s", "i", "t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The former path: the generated message, filled field by field.
    talvex::TransferRequest want;
    want.set_sessionid(c.session);
    want.set_ip(c.ip);
    for (const MetricValue& m : c.values) {
      auto* v = want.add_metricvalues();
      v->set_metric(m.Metric);
      v->set_endpoint(m.Endpoint);
      v->set_tags(m.Tags);
      v->set_value(m.Value);
      v->set_timestamp(m.Timestamp);
      v->set_metrictype(m.MetricType);
      v->set_frequency(m.Frequency);
    }
    want.set_token(c.token);

    // EncodeBatch keeps session, ip and token as texts and the samples already encoded in values,
    // with their number in count.
    WireBatch b = EncodeBatch(TransferRequest{c.session, c.ip, c.values, c.token});
    EXPECT_EQ(b.count, static_cast<int64_t>(c.values.size()));
    std::string got;
    // The header fields and the pre-encoded samples are joined in the order the generated message
    // writes them; another order would give different bytes even for equal content.
    AppendWireString(got, kWireSessionId, b.SessionId);
    AppendWireString(got, kWireIp, b.Ip);
    got += *b.values;
    AppendWireString(got, kWireToken, b.Token);
    std::string want_bytes = want.SerializeAsString();
    // Sizes are compared first so that a mismatch is reported as two lengths rather than as a dump
    // of megabyte strings.
    ASSERT_EQ(got.size(), want_bytes.size());
    // Only the first 200 bytes of each side are printed in hex to keep a failure readable when
    // texts of 2 MiB are in the batch.
    EXPECT_TRUE(got == want_bytes) << Hex(got.substr(0, 200)) << "\n" << Hex(want_bytes.substr(0, 200));

    // The joined bytes must also parse as a generated TransferRequest, with header fields and
    // sample count intact.
    talvex::TransferRequest back;
    ASSERT_TRUE(back.ParseFromString(got));
    EXPECT_EQ(back.sessionid(), c.session);
    EXPECT_EQ(back.token(), c.token);
    ASSERT_EQ(back.metricvalues_size(), static_cast<int>(c.values.size()));
    std::vector<MetricValue> read;
    // ReadSampleWire calls the callback once per encoded sample and returns false on malformed
    // input; Copy turns each view into a MetricValue for the comparison below.
    ASSERT_TRUE(ReadSampleWire(*b.values, [&read](const MetricValueView& m) {
      read.push_back(m.Copy());
      return true;
    }));
    ASSERT_EQ(read.size(), c.values.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_TRUE(read[i] == c.values[i]) << i;
      // -0.0 and 0 compare equal, so the sign bit is checked on its own to prove that -0.0
      // survives the round trip.
      EXPECT_EQ(std::signbit(read[i].Value), std::signbit(c.values[i].Value)) << i;
    }
  }
  // A callback that accepts every sample leaves the result of the malformed inputs below to the
  // parser alone.
  auto any = [](const MetricValueView&) { return true; };
  EXPECT_FALSE(ReadSampleWire("\x1a\x05\x22\x01m", any));          // cut short
  EXPECT_FALSE(ReadSampleWire("\x22\x01m", any));                    // not an entry
  EXPECT_FALSE(ReadSampleWire("\x1a\x03\x22\x05m", any));          // a text past its entry
  EXPECT_FALSE(ReadSampleWire("\x1a\x02\x58\x01", any));           // a field never written
}

}  // namespace
