/*
 * Builds the table of collector groups that the collection loop runs. MakeMappers reads each
 * interval from the configuration, turns any value of 0 or less into 60, and wraps each collector
 * function together with its log name. Collectors are grouped by the short name that the health
 * gauges use. BuildMappers stores the result in one process-wide vector, and Mappers returns that
 * same vector by reference.
 */
#include "funcs/funcs.h"

#include "funcs/agent.h"
#include "funcs/cpu.h"
#include "funcs/disk.h"
#include "funcs/kernel_log.h"
#include "funcs/loadavg.h"
#include "funcs/mem.h"
#include "funcs/net.h"
#include "funcs/open_file.h"
#include "funcs/port.h"
#include "funcs/process_count.h"
#include "funcs/process_state.h"
#include "funcs/process_watch.h"
#include "funcs/socket.h"
#include "funcs/top.h"

namespace {

// Allocated with new and never deleted, so the reference Mappers returns stays valid even while
// static destructors run at exit.
std::vector<FuncsAndInterval>& MappersStore() {
  static auto* m = new std::vector<FuncsAndInterval>();
  return *m;
}

// For example, 0 becomes 60, -5 becomes 60 and 30 stays 30, so no group ever gets a period of zero
// or below.
int64_t OrSixty(int64_t v) { return v <= 0 ? 60 : v; }

}  // namespace

// #fn stringizes the argument, so AGENT_COLLECTOR(CpuMetrics) gives the name "funcs.CpuMetrics"
// and a capture-less lambda that calls CpuMetrics() on every run.
#define AGENT_COLLECTOR(fn) \
  CollectorFunc { "funcs." #fn, [] { return fn(); } }

std::vector<FuncsAndInterval> MakeMappers(GlobalConfig& cfg) {
  int64_t cpu = OrSixty(cfg.interval.cpu.load());
  int64_t net = OrSixty(cfg.interval.net.load());
  int64_t mem = OrSixty(cfg.interval.mem.load());
  int64_t load = OrSixty(cfg.interval.load.load());
  int64_t diskio = OrSixty(cfg.interval.diskio.load());
  int64_t agent = OrSixty(cfg.interval.agent.load());
  // Writes the default back into cfg, so later reads of cfg.transfer.interval also see 60; that is
  // why cfg is taken by non-const reference.
  if (cfg.transfer.interval.load() <= 0) cfg.transfer.interval.store(60);
  int64_t transfer = cfg.transfer.interval.load();

  std::vector<FuncsAndInterval> m;
  // Nine groups share the transfer period but stay separate entries, each with its own name;
  // within a group the collectors run in the order listed.
  m.push_back({{AGENT_COLLECTOR(PortMetrics), AGENT_COLLECTOR(ProcessMetricsSafe),
                AGENT_COLLECTOR(ProcessStatus)},
               transfer, "process"});
  m.push_back({{AGENT_COLLECTOR(IOStatsMetrics)}, diskio, "diskio"});
  m.push_back({{AGENT_COLLECTOR(Top), AGENT_COLLECTOR(SocketStatSummaryMetrics)}, transfer, "top"});
  m.push_back({{AGENT_COLLECTOR(LoadAvgMetrics)}, load, "load"});
  m.push_back({{AGENT_COLLECTOR(MemMetrics)}, mem, "mem"});
  m.push_back({{AGENT_COLLECTOR(CpuMetrics)}, cpu, "cpu"});
  m.push_back({{AGENT_COLLECTOR(NetMetrics)}, net, "net"});
  m.push_back({{AGENT_COLLECTOR(DfMetrics)}, transfer, "df"});
  m.push_back({{AGENT_COLLECTOR(AgentMetrics)}, agent, "agent"});
  m.push_back({{AGENT_COLLECTOR(ProcessPercent)}, transfer, "process_percent"});
  m.push_back({{AGENT_COLLECTOR(AgentAddrResolution)}, transfer, "agent_addr"});
  m.push_back({{AGENT_COLLECTOR(AgentRetry)}, transfer, "agent_retry"});
  m.push_back({{AGENT_COLLECTOR(FilledDataMetrics)}, transfer, "filled_data"});
  m.push_back({{AGENT_COLLECTOR(KernelLog)}, transfer, "kernel_log"});
  m.push_back({{AGENT_COLLECTOR(OpenFileNum)}, transfer, "open_file"});
  return m;
}

#undef AGENT_COLLECTOR

// Replaces the whole contents of the stored vector; the vector object itself stays the same.
void BuildMappers() {
  auto cfg = Config();
  MappersStore() = MakeMappers(*cfg);
}

const std::vector<FuncsAndInterval>& Mappers() { return MappersStore(); }
