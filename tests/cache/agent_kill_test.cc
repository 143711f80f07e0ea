// The agent binary killed with SIGKILL at random moments and started again, its transfer
// service (the simulator program, found through a real ZooKeeper) up, down, or failing every
// other call: every CPU pass that an agent logged as collected reaches the transfer service,
// and what arrives twice is at most one batch per kill. Prints its counts.
//
// AGENT_KILL_ROUNDS sets the kills per scenario (default 2; scripts/kill-test.sh runs 7 per
// scenario, 21 in all).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/sim_record.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = std::string(AGENT_BINARY_DIR) + "/bin/";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

struct Arrivals {
  std::map<int64_t, int> per_pass;  // CPU pass timestamp -> CPU samples received
  size_t samples = 0;               // CPU samples received
  size_t distinct = 0;              // distinct CPU samples (metric, tags, timestamp)
};

Arrivals Received(const std::string& record) {
  Arrivals a;
  std::set<std::string> seen;
  ForEachSimSample(record, [&](const JsonView& m) {
    auto metric = m["Metric"].str();
    auto ts = m["Timestamp"].i64();
    if (!metric || !ts || metric->rfind("sys.host.cpu.", 0) != 0) return;
    auto tags = m["Tags"].str();
    ++a.per_pass[*ts];
    ++a.samples;
    seen.insert(std::string(*metric) + "|" + std::string(tags ? *tags : "") + "|" +
                std::to_string(*ts));
  }, /*received_only=*/true);
  a.distinct = seen.size();
  return a;
}

enum class Upstream { kUp, kDown, kFlaky };

struct Scenario {
  const char* name;
  Upstream mode;
};

class AgentKill : public ::testing::TestWithParam<Scenario> {};

TEST_P(AgentKill, EveryAcceptedPassArrivesAcrossKills) {
  const Scenario sc = GetParam();
  const char* env = std::getenv("AGENT_KILL_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 2;
  auto zs = ZkTestServer::Shared();
  ASSERT_TRUE(zs) << zs.error().text;
  ZkTestServer* zk = *zs;
  const std::string ns = std::string("/kill_") + sc.name;
  ASSERT_TRUE(zk->DeleteRecursive(ns));

  TempDir dir;
  const std::string fail = dir / "fail";
  if (sc.mode == Upstream::kDown) std::ofstream(fail) << "down\n";
  std::vector<std::string> sim_args = {kBin + "upstream-sim", "--port", "0", "--record",
                                       dir / "record.jsonl", "--fail-file", fail};
  if (sc.mode == Upstream::kFlaky) {
    sim_args.push_back("--fail-every");
    sim_args.push_back("2");
  }
  ChildProcess sim(sim_args, dir / "sim.out", dir / "sim.err");
  int port = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::string out = ReadFileText(dir / "sim.out");
    auto p = out.find("listening on 127.0.0.1:");
    if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
    port = std::atoi(out.c_str() + p + 23);
    return true;
  }));
  const std::string node = ZkTestServer::EncodeNameNode("127.0.0.1", port);
  ASSERT_TRUE(zk->Create(ns + "/transfer/t1", node));
  ASSERT_TRUE(zk->Create(ns + "/heartbeat/h1", node));

  // Each run logs in a directory of its own: its CPU passes are counted there.
  auto write_config = [&](int run, int splittime) {
    std::ofstream(dir / "cfg.json") << Sprintf(R"({
  "ip": "127.0.0.1", "zk": "%s",
  "heartbeat": {"ns": "%s/heartbeat", "timeout": 5, "alive_interval": 600, "interval": 600},
  "transfer": {"ns": "%s/transfer", "enabled": true, "interval": 600, "timeout": 2, "token": "t"},
  "interval": {"cpu": 1, "net": 600, "mem": 600, "load": 600, "diskio": 600, "agent": 600},
  "log": {"logdir": "log%d", "logprefix": "agent", "logsize": 50, "logtotalsize": 500,
          "loglevel": "DEBUG", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": %d, "replay_spread": 1, "replay_pace": 1,
             "retentiontime": 86400, "datadir": "spool",
             "datadirgray": "spool_gray"}
})", zk->ConnectString(), ns, ns, run, splittime);
  };
  auto logged_passes = [&](int run) {
    size_t n = 0;
    std::istringstream in(ReadDirText(dir / ("log" + std::to_string(run))));
    for (std::string line; std::getline(in, line);) {
      if (line.find("采集指标打印") != std::string::npos &&
          line.find("sys.host.cpu.usage") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  ChildProcess::Options in_dir{.cwd = dir.path(), .env = {}};
  std::mt19937 rng(std::random_device{}());
  struct Run {
    int64_t start, end;
    size_t logged;
  };
  std::vector<Run> runs;

  // Kill phase: a long splittime keeps what the runs spool in one file, replayed at the end.
  for (int k = 0; k < rounds; ++k) {
    write_config(k, 3600);
    const int64_t start = Now();
    ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent.out", dir / "agent.err",
                       in_dir);
    ASSERT_TRUE(WaitUntil([&] { return logged_passes(k) >= 1; }, 30s)) << "run " << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(500, 4000)(rng)));
    agent.Kill(SIGKILL);
    runs.push_back({start, Now(), 0});
  }
  // The last run: the service up (or still flaky), the spool replayed promptly.
  std::filesystem::remove(fail);
  write_config(rounds, 1);
  ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent.out", dir / "agent.err",
                     in_dir);
  for (int k = 0; k < rounds; ++k) runs[k].logged = logged_passes(k);
  auto lost = [&] {
    Arrivals a = Received(ReadFileText(dir / "record.jsonl"));
    size_t missing = 0;
    for (const Run& r : runs) {
      size_t arrived = 0;
      for (const auto& [ts, n] : a.per_pass) arrived += ts >= r.start && ts <= r.end;
      missing += r.logged > arrived ? r.logged - arrived : 0;
    }
    return missing;
  };
  EXPECT_TRUE(WaitUntil([&] { return lost() == 0; }, 150s));
  std::this_thread::sleep_for(2s);  // late duplicates, if any
  agent.Kill(SIGTERM);
  sim.Kill(SIGTERM);

  Arrivals a = Received(ReadFileText(dir / "record.jsonl"));
  size_t logged = 0, arrived_passes = 0;
  for (const Run& r : runs) {
    logged += r.logged;
    for (const auto& [ts, n] : a.per_pass) arrived_passes += ts >= r.start && ts <= r.end;
  }
  const size_t duplicates = a.samples - a.distinct;
  std::printf("[kill] %s: %d kills, %zu CPU passes logged, %zu arrived, %zu lost; %zu CPU samples "
              "received, %zu duplicated (at most %d batches of up to 1000 allowed)\n",
              sc.name, rounds, logged, arrived_passes, lost(), a.samples, duplicates, rounds);
  EXPECT_EQ(lost(), 0u);
  EXPECT_LE(duplicates, static_cast<size_t>(rounds) * 1000);
}

INSTANTIATE_TEST_SUITE_P(Upstream, AgentKill,
                         ::testing::Values(Scenario{"up", Upstream::kUp},
                                           Scenario{"down", Upstream::kDown},
                                           Scenario{"flaky", Upstream::kFlaky}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
