// Network interfaces: the /proc/net/dev and speed-file readers on a fixture tree, the refresh
// table and the collector's rates, percentages and the "vent" rule on synthetic readings.
#include "funcs/net.h"

#include <gtest/gtest.h>

#include <map>

#include "funcs/gauges.h"

namespace {

const std::string kFixture = std::string(AGENT_TESTDATA_DIR) + "/host/net_ifaces";

// Keys each sample by "metric|tags" so a test can look one up; if two samples share a key, the
// later one overwrites the earlier.
std::map<std::string, double> ByKey(const std::vector<MetricValue>& ms) {
  std::map<std::string, double> out;
  for (const auto& m : ms) out[m.Metric + "|" + m.Tags] = m.Value;
  return out;
}

// Interface names in the order the reader returned them, so the expected lists also pin down the
// order.
std::vector<std::string> Names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const auto& i : ifs) out.push_back(i.Iface);
  return out;
}

// A compact reading for the collector tests; it has no error counts, because Make derives them.
struct Counters {
  const char* iface;
  int64_t in_bytes, in_packets, in_dropped, out_bytes, out_packets, out_dropped;
  int64_t speed_bits;
  int64_t at_s;  // moment of the reading, seconds
};

// Error counts are half the drop counts with integer division, so 3 and 5 dropped give 1 and 2
// errors. Mono and TS both move by at_s seconds, so readings at 0 and 10 are exactly 10 s apart on
// either clock.
NetIf Make(const Counters& c) {
  NetIf n;
  n.Iface = c.iface;
  n.InBytes = c.in_bytes;
  n.InPackages = c.in_packets;
  n.InDropped = c.in_dropped;
  n.InErrors = c.in_dropped / 2;
  n.OutBytes = c.out_bytes;
  n.OutPackages = c.out_packets;
  n.OutDropped = c.out_dropped;
  n.OutErrors = c.out_dropped / 2;
  n.SpeedBits = c.speed_bits;
  n.Mono = std::chrono::steady_clock::time_point(std::chrono::milliseconds(9'000'000 + c.at_s * 1000 + 400));
  n.TS = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + c.at_s));
  return n;
}

}  // namespace

TEST(NetDev, PrefixesAndSkippedInterfaces) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {"eth_and_bond", {"eth", "bond"}, {"eth0", "bond0", "eth3"}},
      {"all", {}, {"lo", "eth0", "bond0", "docker0", "eth3"}},  // eth1 never used, eth2 short
      {"none_match", {"wlan"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty prefix list keeps every interface the reader accepts; a non-matching prefix gives
    // an ok, empty list rather than an error.
    auto r = ReadNetIfs(HostPaths::FromRoot(kFixture), c.prefixes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Names(*r), c.want);
  }

  // With the eth and bond prefixes the order is eth0, bond0, eth3, which the indices 0, 1 and 2
  // below rely on.
  auto r = ReadNetIfs(HostPaths::FromRoot(kFixture), {"eth", "bond"});
  ASSERT_TRUE(r.ok());
  const NetIf& eth0 = (*r)[0];
  EXPECT_EQ(eth0.InBytes, 74146024);
  EXPECT_EQ(eth0.InPackages, 3151);
  EXPECT_EQ(eth0.InErrors, 1);
  EXPECT_EQ(eth0.InDropped, 2);
  EXPECT_EQ(eth0.InMulticast, 5);
  EXPECT_EQ(eth0.OutBytes, 201152);
  EXPECT_EQ(eth0.OutPackages, 2828);
  EXPECT_EQ(eth0.OutErrors, 3);
  EXPECT_EQ(eth0.OutDropped, 4);
  // Totals are in plus out for each counter: errors 1 + 3 = 4, dropped 2 + 4 = 6.
  EXPECT_EQ(eth0.TotalBytes, 74146024 + 201152);
  EXPECT_EQ(eth0.TotalPackages, 3151 + 2828);
  EXPECT_EQ(eth0.TotalErrors, 4);
  EXPECT_EQ(eth0.TotalDropped, 6);
  EXPECT_EQ(eth0.SpeedBits, 1000000000);
  EXPECT_EQ((*r)[1].SpeedBits, 0);  // bond0: speed file holds -1
  EXPECT_EQ((*r)[2].SpeedBits, 0);  // eth3: no speed file
  EXPECT_EQ((*r)[2].InBytes, 0);    // a counter that does not parse counts as 0
  EXPECT_EQ((*r)[2].InPackages, 7);

  // A root without the counter file is an error, not an empty list.
  EXPECT_FALSE(ReadNetIfs(HostPaths::FromRoot("/nonexistent-root"), {}).ok());
}

TEST(NetDev, SpeedFile) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"1000\n", 1000000000}, {" 25000 ", 25000000000}, {"-1\n", 0}, {"0", 0},
               {"", 0},                {"fast", 0},             {"10Mb", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The file gives megabits, which become bits (1000 becomes 1e9); surrounding whitespace is
    // tolerated, but a negative, zero, empty or non-numeric text, or trailing units, gives 0.
    EXPECT_EQ(ParseSpeedBits(c.text), c.want);
  }
}

TEST(NetMetricsTest, RatesPercentagesAndVent) {
  NetIfHistory h(HostPaths::FromRoot(kFixture));
  // The first reading is at t = 0; vent0 and bond0 have no speed, so their percentages cannot come
  // from a link rate.
  h.Apply({Make({"eth0", 0, 1000, 0, 0, 1000, 0, 1000000000, 0}),
           Make({"vent0", 0, 100, 0, 0, 100, 0, 0, 0}),
           Make({"bond0", 0, 100, 0, 0, 100, 0, 0, 0})});
  // One reading only: nothing yet.
  EXPECT_TRUE(h.NetMetrics().empty());
  // With a single reading there is nothing to subtract from, so a delta is 0 instead of an error.
  EXPECT_EQ(h.NetDelta("eth0", NetInBytes), 0);

  // At t = 10, eth0 gains 1,250,000 bytes in and 2,500,000 out, 400 packets each way, and 3 and 5
  // drops.
  h.Apply({Make({"eth0", 1250000, 1400, 3, 2500000, 1400, 5, 1000000000, 10}),
           Make({"vent0", 5000, 200, 0, 0, 100, 0, 0, 10}),
           Make({"bond0", 10000, 200, 0, 0, 100, 0, 0, 10})});
  EXPECT_EQ(h.NetDelta("eth0", NetTS), 10);
  EXPECT_EQ(h.NetDelta("eth0", NetInPackages), 400);
  // An interface missing from the table gives a delta of 0.
  EXPECT_EQ(h.NetDelta("absent", NetInBytes), 0);

  auto ms = h.NetMetrics();
  auto got = ByKey(ms);
  // eth0 and bond0 give 12 series each; vent0 gives two fewer, and in.percent is among those it
  // lacks.
  EXPECT_EQ(ms.size(), 12u + 10u + 12u);
  // eth0 in metric order.
  std::vector<std::string> eth0_order;
  for (const auto& m : ms) {
    if (m.Tags == "iface=eth0") eth0_order.push_back(m.Metric);
  }
  EXPECT_EQ(eth0_order, (std::vector<std::string>{
                            "sys.host.net.in.bytes", "sys.host.net.out.bytes",
                            "sys.host.net.in.packets", "sys.host.net.out.packets",
                            "sys.host.net.in.errors", "sys.host.net.out.errors",
                            "sys.host.net.in.dropped", "sys.host.net.out.dropped",
                            "sys.host.net.in.percent", "sys.host.net.out.percent",
                            "sys.host.net.in.dropped.percent", "sys.host.net.out.dropped.percent"}));
  // 1,250,000 bytes over 10 s is 125000 B/s; 400 packets over 10 s give 40/s, and the 1 error
  // gives 0.1/s.
  EXPECT_EQ(got["sys.host.net.in.bytes|iface=eth0"], 125000);
  EXPECT_EQ(got["sys.host.net.out.bytes|iface=eth0"], 250000);
  EXPECT_EQ(got["sys.host.net.in.packets|iface=eth0"], 40);
  EXPECT_EQ(got["sys.host.net.in.errors|iface=eth0"], 0.1);
  EXPECT_EQ(got["sys.host.net.in.dropped|iface=eth0"], 3);  // the count, not a rate
  EXPECT_EQ(got["sys.host.net.out.dropped|iface=eth0"], 5);
  // 125000 B/s is 1e6 bit/s against a 1e9 bit/s link, giving 0.1 %; out is 2e6, giving 0.2 %.
  EXPECT_EQ(got["sys.host.net.in.percent|iface=eth0"], 0.1);
  EXPECT_EQ(got["sys.host.net.out.percent|iface=eth0"], 0.2);
  // The drop percentage is 100 × drops / packets in whole numbers, so 0.75 becomes 0 and 1.25
  // becomes 1.
  EXPECT_EQ(got["sys.host.net.in.dropped.percent|iface=eth0"], 0);  // 300 / 400
  EXPECT_EQ(got["sys.host.net.out.dropped.percent|iface=eth0"], 1);  // 500 / 400
  EXPECT_EQ(got.count("sys.host.net.in.percent|iface=vent0"), 0u);
  EXPECT_EQ(got["sys.host.net.in.percent|iface=bond0"], 0);  // no speed: 0 %
  EXPECT_EQ(got["sys.host.net.in.bytes|iface=vent0"], 500);

  // The gauges carry the same rates and percentages, labelled by interface name.
  EXPECT_DOUBLE_EQ(ProNetInBytes.Find({"eth0"})->Get(), 125000);
  EXPECT_DOUBLE_EQ(ProNetOutBytes.Find({"eth0"})->Get(), 250000);
  EXPECT_DOUBLE_EQ(ProNetInPercent.Find({"eth0"})->Get(), 0.1);
  EXPECT_DOUBLE_EQ(ProNetOutPercent.Find({"eth0"})->Get(), 0.2);
  EXPECT_NE(ProNetInPercent.Find({"vent0"}), nullptr);  // gauges are set for "vent" names too

  // Interfaces that vanish leave the table and their gauges go (a removed veth reports no
  // stale rates); readings less than a second apart give nothing.
  h.Apply({Make({"eth0", 1250000, 1400, 3, 2500000, 1400, 5, 1000000000, 10})});
  EXPECT_EQ(h.GetIfStats().size(), 1u);
  auto again = ByKey(h.NetMetrics());
  EXPECT_EQ(again.count("sys.host.net.in.bytes|iface=eth0"), 0u);
  EXPECT_EQ(again.count("sys.host.net.in.bytes|iface=vent0"), 0u);
  // eth0 keeps its gauges even though this pass produced no samples for it.
  for (prom::GaugeVec* g : {&ProNetInBytes, &ProNetOutBytes, &ProNetInPercent, &ProNetOutPercent}) {
    EXPECT_EQ(g->Find({"vent0"}), nullptr) << g->FQName();
    EXPECT_EQ(g->Find({"bond0"}), nullptr) << g->FQName();
    EXPECT_NE(g->Find({"eth0"}), nullptr) << g->FQName();
  }
}

TEST(NetMetricsTest, UpdateFromFixture) {
  NetIfHistory h(HostPaths::FromRoot(kFixture));
  ASSERT_TRUE(h.UpdateIfStats({"eth", "bond"}).ok());
  // Two updates give the collector the two readings it needs for a rate.
  ASSERT_TRUE(h.UpdateIfStats({"eth", "bond"}).ok());
  auto table = h.GetIfStats();
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.count("lo"), 0u);
  EXPECT_EQ(table.count("eth1"), 0u);  // never used: never entered
  // After two updates, slot 1 holds a reading taken from the fixture.
  ASSERT_TRUE(table["eth0"][1].has_value());
  EXPECT_EQ(table["eth0"][1]->InBytes, 74146024);
  EXPECT_FALSE(NetIfHistory(HostPaths::FromRoot("/nonexistent-root")).UpdateIfStats({}).ok());
}

// A veth removed between two readings of the fixture: it leaves the table and its series go.
TEST(NetMetricsTest, RemovedInterfaceLeavesTableAndGauges) {
  const std::string scenario = std::string(AGENT_TESTDATA_DIR) + "/host/net_veth_removed";
  NetIfHistory h(HostPaths::FromRoot(scenario + "/t0"));
  auto t0 = ReadNetIfs(HostPaths::FromRoot(scenario + "/t0"), {});
  ASSERT_TRUE(t0.ok());
  // Both readings come from the t0 tree; t1 is moved 10 s later with 1000 more bytes and 10 more
  // packets, so each interface shows 100 B/s.
  auto t1 = ReadNetIfs(HostPaths::FromRoot(scenario + "/t0"), {});
  ASSERT_TRUE(t1.ok());
  for (auto& r : *t1) r.Mono += std::chrono::seconds(10), r.InBytes += 1000, r.InPackages += 10;
  h.Apply(*t0);
  h.Apply(*t1);
  ASSERT_EQ(ByKey(h.NetMetrics()).count("sys.host.net.in.bytes|iface=veth0"), 1u);
  ASSERT_NE(ProNetInBytes.Find({"veth0"}), nullptr);

  // The t1 tree has no veth0. At +20 s, eth0 reads 9000 bytes above the shifted t1 reading, giving
  // 900 B/s over 10 s.
  auto t2 = ReadNetIfs(HostPaths::FromRoot(scenario + "/t1"), {});
  ASSERT_TRUE(t2.ok());
  for (auto& r : *t2) r.Mono += std::chrono::seconds(20);
  h.Apply(*t2);
  auto got = ByKey(h.NetMetrics());
  EXPECT_EQ(got.count("sys.host.net.in.bytes|iface=veth0"), 0u);
  EXPECT_EQ(got["sys.host.net.in.bytes|iface=eth0"], 9000.0 / 10);
  EXPECT_EQ(h.GetIfStats().count("veth0"), 0u);
  for (prom::GaugeVec* g : {&ProNetInBytes, &ProNetOutBytes, &ProNetInPercent, &ProNetOutPercent}) {
    EXPECT_EQ(g->Find({"veth0"}), nullptr) << g->FQName();
  }
}
