#include "define/metric.h"

#include <gtest/gtest.h>

TEST(MetricOverview, GroupsAndCounts) {
  const auto& m = MetricOverview();
  struct Case {
    const char* group;
    size_t n;
  } cases[] = {{"cpu", 14}, {"disk", 9}, {"io", 8}, {"load", 3}, {"net", 0}, {"memory", 0},
               {"socket", 0}, {"process", 10}, {"kernel_log", 0}, {"self_monitor", 0}};
  // Empty groups such as net and memory still count as keys: the map holds all ten, five of them
  // with zero entries.
  EXPECT_EQ(m.size(), 10u);
  for (const auto& c : cases) {
    ASSERT_TRUE(m.count(c.group)) << c.group;
    EXPECT_EQ(m.at(c.group).size(), c.n) << c.group;
  }
  EXPECT_EQ(m.at("cpu").front().Name, "sys.host.cpu.usage");
  EXPECT_EQ(m.at("process").back().Name, "sys.host.process.count.status.z");
}

TEST(MetricOverview, JsonForm) {
  std::string j = MetricOverviewJson();
  EXPECT_EQ(j.rfind(R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)", 0), 0u);
  EXPECT_NE(j.find(R"x("cpu number(soft_irq \u003e 50)")x"), std::string::npos);
  for (const char* g : {"kernel_log", "memory", "net", "self_monitor", "socket"}) {
    EXPECT_NE(j.find("\"" + std::string(g) + "\":null"), std::string::npos) << g;
  }
  // Groups in byte order.
  EXPECT_LT(j.find("\"io\""), j.find("\"kernel_log\""));
  EXPECT_LT(j.find("\"self_monitor\""), j.find("\"socket\""));
}
