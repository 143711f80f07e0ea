// The wire form of the upstream records and session ids.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "grpc/session_id.h"
#include "proto/talvex.pb.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Protocol, FieldNumbersOnTheWire) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want_hex;
  };
  talvex::TransferRequest::MetricValue mv;
  mv.set_metric("m");
  talvex::TransferRequest::MetricValue zero;
  zero.set_value(0);
  zero.set_timestamp(1);
  talvex::TransferResponse resp;
  resp.set_total(3);
  resp.set_sessionid("s");
  talvex::MonitorItemsResponse items;
  items.set_sessionid("x");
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes), c.want_hex);
  }
  talvex::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_EQ(back.value(), 0);
}

TEST(Protocol, SessionIdIsCanonicalUuidV4) {
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionId();
    ASSERT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
