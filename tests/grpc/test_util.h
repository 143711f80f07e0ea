// Shared set-up of the upstream transport tests: configuration, name-service records and
// polling helpers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "config/config.h"
#include "grpc/pool.h"
#include "proto/name_node.pb.h"
#include "support/poll.h"
#include "utils/nameservice/name_container.h"

struct TestConfig {
  std::string ip = "10.1.2.3";
  std::string transfer_addr;
  std::string token = "tok1234567";
  int64_t transfer_timeout = 5;
  int64_t heartbeat_timeout = 5;
  int64_t alive_interval = 60;
};

inline void InstallConfig(const TestConfig& c) {
  std::string json = Sprintf(
      R"({"ip":"%s","zk":"127.0.0.1:1","heartbeat":{"ns":"/t/hbs","timeout":%d,)"
      R"("alive_interval":%d},"transfer":{"addr":"%s","ns":"/t/transfer","timeout":%d,)"
      R"("token":"%s"},"log":{"loglevel":"DEBUG"},"package":{"size":100,"frequency":10,)"
      R"("queuelen":1000}})",
      c.ip, c.heartbeat_timeout, c.alive_interval, c.transfer_addr, c.transfer_timeout, c.token);
  auto cfg = ParseConfig(json);
  if (!cfg) throw std::runtime_error("bad test config: " + cfg.error().text);
  SetConfig(*cfg);
}

inline talvex::NameNodeContent Node(const std::string& ip, uint32_t port) {
  talvex::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n;
}

// Points a short service name at the given "ip:port" endpoints (none: no endpoints).
inline void SetEndpoints(const std::string& short_name, const std::vector<std::string>& eps) {
  std::vector<std::string> paths;
  std::vector<talvex::NameNodeContent> records;
  for (const auto& e : eps) {
    auto colon = e.rfind(':');
    paths.push_back("/t/" + short_name + "/" + e);
    records.push_back(Node(e.substr(0, colon), static_cast<uint32_t>(std::stoul(e.substr(colon + 1)))));
  }
  nameContainer().SetNameBatch(short_name, paths, records);
}

// Closes every connection of a pool, so that the next test starts with an empty one.
inline void ClearPool(GrpcCache& pool) {
  std::vector<std::string> all;
  for (const auto& [a, n] : pool.GetConnNums()) all.push_back(a);
  pool.ClearConn(all);
}

