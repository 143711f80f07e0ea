// The one-shot test run of `agent -T`: every built-in collector once, its samples printed,
// nothing sent upstream and nothing spooled.
#pragma once

#include <chrono>
#include <ostream>

#include "cron/history.h"

struct TestRunOptions {
  HistoryHooks hooks = HistoryHooks::Agent();
  // Pause between the two readings of the rate collectors.
  std::chrono::milliseconds gap{1000};
};

// Takes two history readings one gap apart, then runs every collector of the table built from
// the current configuration once. Each sample, stamped as the collection loop stamps it, goes
// to out as one JSON line; each collector that failed is named on err. Returns 0 when every
// collector ran, 1 otherwise.
int RunCollectorsOnce(std::ostream& out, std::ostream& err, const TestRunOptions& opts = {});
