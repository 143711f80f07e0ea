// GET /api/health: one answer to "is this agent healthy?" for a supervisor or a load check,
// drawn from the state its owners keep: the collection timetable, the sender's last
// acknowledgement, the spool's size and the discovery session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cron/collect.h"

namespace http {

struct SpoolUse {
  std::string key;    // the setting naming the directory ("resend.datadir")
  int64_t bytes = 0;  // its spool files (0 before they were first counted)
  int64_t max_bytes = 0;
};

// The facts the checks are drawn from, read at once by ReadHealthFacts.
struct HealthFacts {
  int64_t now = 0;          // Unix s
  bool collecting = true;   // transfer.enabled: the collection runs
  std::vector<GroupProgress> groups;
  int64_t last_ack = 0;       // Unix s of the last acknowledged batch (0: none)
  int64_t unacked_since = 0;  // Unix s of the first failed send since then (0: none)
  int64_t send_age = 300;     // http.health_send_age
  bool spool_on = false;      // resend.enabled
  std::vector<SpoolUse> spools;
  std::string transfer_addr;  // transfer.addr: discovery is not needed when set
  std::string zk_state;       // the session's state name; "" when there is none
  bool zk_connected = false;
  size_t transfer_addresses = 0;  // transfer instances discovery knows
};

struct HealthCheck {
  std::string name;
  bool ok = true;
  std::string reason;
};

// The checks, in this order: "collection" (every group ran within twice its interval),
// "collector_passes" (the last pass of every group succeeded), "transfer" (no batch has been
// due for longer than send_age without one being acknowledged), "spool" (every spool directory
// below 90% of resend.maxsize), "discovery" (the ZooKeeper session is connected, or discovery
// holds a transfer address, or transfer.addr is set).
std::vector<HealthCheck> EvaluateHealth(const HealthFacts& f);
// The running agent's facts.
HealthFacts ReadHealthFacts();
bool Healthy(const std::vector<HealthCheck>& checks);
// {"status":"ok"|"failing","checks":{"<name>":{"status":"ok"|"failing","reason":"..."},...}}
std::string HealthJson(const std::vector<HealthCheck>& checks);

}  // namespace http
