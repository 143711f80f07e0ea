// The samples the simulator received, for the tests that check what arrived upstream.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "define/metric_value.h"
#include "support/json_view.h"
#include "upstream_sim.h"

namespace cachetest {

// Samples of every Update the simulator recorded, in arrival order.
inline std::vector<MetricValue> Received(const UpstreamSim& sim) {
  std::vector<MetricValue> out;
  JsonDoc parser;
  MetricValueReader reader;
  for (const auto& line : sim.Records("Update")) {
    JsonView root = parser.Parse(line);
    EXPECT_FALSE(root.error()) << line;
    for (const JsonView& e : root["MetricValues"].items()) {
      auto m = reader.Parse(e.Text());
      EXPECT_TRUE(m.ok());
      if (m) out.push_back(*m);
    }
  }
  return out;
}

}  // namespace cachetest
