// The agent binary stopped in the middle of a run and started again: every sample collected
// before the stop reaches the transfer service after the restart, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/sim_record.h"
#include "support/temp_dir.h"

namespace {

const std::string kBin = std::string(AGENT_BINARY_DIR) + "/bin/";

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Timestamp -> number of load samples in the Update requests of a record.
std::map<int64_t, int> ReceivedLoadPasses(const std::string& record) {
  std::map<int64_t, int> out;
  ForEachSimSample(record, [&](const JsonView& m) {
    auto ts = m["Timestamp"].i64();
    if (m["Metric"].str() == "sys.host.loadavg1min" && ts) ++out[*ts];
  });
  return out;
}

}  // namespace

TEST(AgentStop, SamplesCollectedBeforeTheStopArriveAfterTheRestart) {
  TempDir dir;
  std::string fail = dir / "fail";
  std::ofstream(fail) << "down\n";
  ChildProcess sim({kBin + "upstream-sim", "--port", "0", "--record", dir / "record.jsonl",
                    "--fail-file", fail},
                   dir / "sim.out", dir / "sim.err");
  std::string addr;
  ASSERT_TRUE(WaitUntil([&] {
    std::string out = ReadFileText(dir / "sim.out");
    auto p = out.find("listening on ");
    if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
    addr = out.substr(p + 13, out.find('\n', p) - p - 13);
    return true;
  }));

  std::ofstream(dir / "cfg.json") << Sprintf(R"({
    "ip": "10.1.2.3", "zk": "",
    "transfer": {"addr": "%s", "enabled": true, "interval": 600, "timeout": 2, "token": "0123456789"},
    "interval": {"cpu": 600, "net": 600, "mem": 600, "load": 2, "diskio": 600, "agent": 600},
    "log": {"logdir": "log", "logprefix": "agent", "loglevel": "DEBUG"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "resend": {"enabled": true, "splittime": 1, "replay_spread": 1, "replay_pace": 1,
             "retentiontime": 3600, "datadir": "spool",
             "datadirgray": "spool_gray"}
  })", addr);
  ChildProcess::Options in_dir{.cwd = dir.path(), .env = {}};
  // One debug line "采集指标打印 [...]" per collector result in the agent log.
  auto load_passes = [&] {
    std::string log;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "log", ec)) {
      if (e.path().filename() != "fatal.log") log += ReadFileText(e.path());
    }
    size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("采集指标打印") != std::string::npos) n += CountOf(line, "sys.host.loadavg1min");
    }
    return n;
  };

  // First run: the transfer service fails every call; three load passes are collected.
  {
    ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent.out", dir / "agent.err", in_dir);
    ASSERT_TRUE(WaitUntil([&] { return load_passes() >= 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(agent.Kill(SIGTERM), 0);
  }
  // The second run's first pass comes at least a second after its start.
  const int64_t stopped = std::time(nullptr);
  size_t collected = load_passes();
  ASSERT_GE(collected, 3u);
  std::string spooled;
  for (const auto& e : std::filesystem::directory_iterator(dir / "spool")) spooled += ReadFileText(e.path());
  EXPECT_EQ(CountOf(spooled, "sys.host.loadavg1min"), collected) << spooled;

  // Second run: the service is back; the spooled samples are replayed.
  std::filesystem::remove(fail);
  size_t seen = ReadFileText(dir / "record.jsonl").size();  // the simulator keeps appending
  ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent2.out", dir / "agent2.err", in_dir);
  auto before_stop = [&] {
    std::map<int64_t, int> passes;
    for (auto [ts, n] : ReceivedLoadPasses(ReadFileText(dir / "record.jsonl").substr(seen))) {
      if (ts <= stopped) passes[ts] = n;
    }
    return passes;
  };
  EXPECT_TRUE(WaitUntil([&] { return before_stop().size() >= collected; }, std::chrono::seconds(90)));
  auto passes = before_stop();
  EXPECT_EQ(passes.size(), collected);
  for (auto [ts, n] : passes) EXPECT_EQ(n, 1) << "pass at " << ts << " received " << n << " times";
  // A stop signal before the end of start-up keeps its default action; wait for the end.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(dir / "agent2.out").find("start agent success") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last start-up steps
  EXPECT_EQ(agent.Kill(SIGTERM), 0);
}

namespace {

// Tag number -> how many times a replayed sample arrived in the Update requests of a record.
std::map<int, int> ReceivedReplayed(const std::string& record) {
  std::map<int, int> out;
  ForEachSimSample(record, [&](const JsonView& m) {
    auto tags = m["Tags"].str();
    if (m["Metric"].str() == "sys.test.replay" && tags) ++out[std::stoi(std::string(tags->substr(2)))];
  });
  return out;
}

}  // namespace

TEST(AgentStop, KillDuringReplayResumesAfterTheLastAcknowledgedChunk) {
  TempDir dir;
  ChildProcess sim({kBin + "upstream-sim", "--port", "0", "--record", dir / "record.jsonl"},
                   dir / "sim.out", dir / "sim.err");
  std::string addr;
  ASSERT_TRUE(WaitUntil([&] {
    std::string out = ReadFileText(dir / "sim.out");
    auto p = out.find("listening on ");
    if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
    addr = out.substr(p + 13, out.find('\n', p) - p - 13);
    return true;
  }));
  // A spool file left by an earlier run: 2500 samples, replayed as chunks of 1000, 1000, 500.
  constexpr int kSamples = 2500;
  const int64_t created = std::time(nullptr) - 100;
  std::filesystem::create_directories(dir / "spool");
  const std::string file = dir / ("spool/" + std::to_string(created));
  {
    std::ofstream f(file);
    for (int i = 0; i < kSamples; ++i) {
      f << Sprintf(R"({"Metric":"sys.test.replay","Endpoint":"10.1.2.3","Tags":"i=%d","Value":%d,)"
                   R"("Timestamp":%d,"MetricType":"gauge","Frequency":60})", i, i, created)
        << "\n";
    }
  }
  std::ofstream(dir / "cfg.json") << Sprintf(R"({
    "ip": "10.1.2.3", "zk": "",
    "transfer": {"addr": "%s", "enabled": false, "timeout": 5, "token": "0123456789"},
    "log": {"logdir": "log", "logprefix": "agent", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "resend": {"enabled": true, "splittime": 1, "replay_spread": 1, "replay_pace": 1,
             "retentiontime": 3600, "datadir": "spool"}
  })", addr);
  ChildProcess::Options in_dir{.cwd = dir.path(), .env = {}};
  const std::string text = ReadFileText(file);
  auto lines_before = [&](size_t offset) {
    return static_cast<int>(std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n'));
  };
  auto received = [&] {
    int n = 0;
    for (auto [i, c] : ReceivedReplayed(ReadFileText(dir / "record.jsonl"))) n += c;
    return n;
  };

  // First run: killed with SIGKILL once the first chunk is acknowledged (its progress is on
  // disk), during the pause before the next chunk.
  int acked = 0, in_flight = 0;
  {
    ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent.out", dir / "agent.err", in_dir);
    ASSERT_TRUE(WaitUntil([&] {
      std::string p = ReadFileText(file + ".sent");
      if (p.empty() || p.back() != '\n') return false;
      acked = lines_before(std::stoull(p));
      return acked > 0;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(agent.Kill(SIGKILL), -1);
  }
  // The pause between chunks is random and may be nil: a poll can first see the second chunk.
  EXPECT_TRUE(acked == 1000 || acked == 2000) << acked;
  // The progress at the kill. A chunk sent in the moment between a progress write and the kill
  // was never acknowledged: it is sent again after the restart (at least once, never lost).
  acked = lines_before(std::stoull(ReadFileText(file + ".sent")));
  // A chunk the agent wrote just before the kill may still be read and recorded by the simulator
  // after it: count once the record stops growing.
  for (int before = -1; (in_flight = received() - acked) != before;) {
    before = in_flight;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_GE(in_flight, 0);

  // Second run: the replay goes on after the acknowledged chunk.
  ChildProcess agent({kBin + "agent", "-c", "cfg.json"}, dir / "agent2.out", dir / "agent2.err", in_dir);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(file); }, std::chrono::seconds(150)));
  EXPECT_FALSE(std::filesystem::exists(file + ".sent"));
  auto got = ReceivedReplayed(ReadFileText(dir / "record.jsonl"));
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  int duplicates = 0;
  for (auto [i, n] : got) {
    if (i < acked) EXPECT_EQ(n, 1) << "acknowledged sample " << i << " received " << n << " times";
    duplicates += n - 1;
  }
  EXPECT_EQ(duplicates, in_flight);
  std::cout << "acknowledged before the kill: " << acked << ", in flight: " << in_flight
            << ", received twice: " << duplicates << "\n";
}
