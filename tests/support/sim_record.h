// What the upstream simulator received. Its --record file holds one JSON line per call: the
// method ("method"), the receive time ("RecvTimeMs"), the request's fields, and "Failed":true
// when the simulator answered the call with a failure.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_view.h"

// The recorded calls of a record text in arrival order, one JSON line each: of one method
// ("" for every method); calls answered with a failure are left out when received_only.
inline std::vector<std::string> SimCalls(const std::string& record, std::string_view method = "",
                                         bool received_only = false) {
  std::vector<std::string> out;
  JsonDoc p;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    JsonView call = p.Parse(line);
    if (call.error()) continue;
    if (!method.empty() && call["method"].str() != method) continue;
    if (received_only && bool(call["Failed"])) continue;
    out.push_back(line);
  }
  return out;
}

// Calls f with every sample of the recorded Update calls, in arrival order.
inline void ForEachSimSample(const std::string& record, const std::function<void(const JsonView&)>& f,
                             bool received_only = false) {
  JsonDoc p;
  for (const std::string& line : SimCalls(record, "Update", received_only)) {
    for (const JsonView& m : p.Parse(line)["MetricValues"].items()) f(m);
  }
}
