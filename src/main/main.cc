// The agent's entry: command line, the fixed start-up order, and the stop on a signal.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cache/receive_data.h"
#include "cgroup/cgroup.h"
#include "common/host_paths.h"
#include "common/http_fetch.h"
#include "common/sd_notify.h"
#include "common/task.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "cron/clean_log.h"
#include "cron/collect.h"
#include "cron/heartbeat_tasks.h"
#include "cron/history.h"
#include "cron/klog_conf.h"
#include "cron/supervision.h"
#include "define/version.h"
#include "funcs/funcs.h"
#include "grpc/pool.h"
#include "http/http.h"
#include "http/metrics.h"
#include "http/stats.h"
#include "log/log.h"
#include "main/check.h"
#include "main/collect_once.h"
#include "main/options.h"
#include "main/startup.h"
#include "main/upload.h"
#include "ns/ns.h"
#include "plugins/plugin_run.h"
#include "plugins/plugin_sync.h"
#include "prom/prom.h"
#include "toolkits/sys/meminfo.h"

namespace {

// The service manager's notification socket (nullptr when the agent runs without one).
std::shared_ptr<const SdNotifier> notifier;

void StartLocalIpRecheck() {
  AgentTasks().Start("ip-recheck", [](std::stop_token st) {
    if (!SleepSeconds(st, 600)) return;
    if (auto s = InitLocalIp(false); !s) {
      // The address cannot be confirmed: the agent ends as at start-up, from this task, without
      // running static destructors under the other tasks.
      ERRORF("[main][ip-recheck] %v: exit\n", s.error());
      ExitAfterFlush(1);
    }
  });
}

// Steps 4-23, on a thread of their own while the main thread takes the signals.
void StartAgent(const Options& opts);

}  // namespace

int main(int argc, char** argv) {
  // A short-lived helper for one HTTP request (the agent itself never loads libcurl for it).
  if (IsFetchChild(argc, argv)) return RunFetchChild(argc, argv);
  // Step 1-3: standard-error log prefix (built into LOGPRINTF), options.
  std::string program = argc > 0 ? argv[0] : "agent";
  std::string default_config = DefaultConfigPath(program);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = ParseOptions(args, default_config);
  if (!opts) {
    std::cerr << opts.error().text << "\n" << Usage(program, default_config);
    return 2;
  }
  if (opts->help) {
    std::cerr << Usage(program, default_config);
    return 0;
  }
  if (opts->version) {
    std::cout << kVersion << std::endl;
    return 0;
  }
  if (opts->check) return RunConfigCheck(opts->config);
  if (opts->upload) {
    LoadConfig(opts->config, false);
    return RunUpload(Config()->http.listen_port, opts->data);
  }
  BlockAgentSignals();  // before any other thread exists: every thread inherits the mask

  if (opts->test_run) {
    SetAgentHost(HostPaths::FromEnvironment());
    if (auto s = TryLoadConfig(opts->config, false); !s) {
      std::cerr << s.error().text << std::endl;
      return 1;
    }
    SendAgentLogToStderr(kLevelWarn);
    int rc = RunCollectorsOnce(std::cout, std::cerr);
    FlushLogs(std::chrono::milliseconds(1000));
    return rc;
  }

  // Dozens of mostly idle task threads: one malloc arena instead of one per thread keeps freed
  // memory reusable across threads and the resident set small (a second arena held ≈ 0.15 MB
  // more; the allocation rate is low enough that the shared lock does not show).
  mallopt(M_ARENA_MAX, 1);
  // Large blocks (request bodies, their decoded samples, batches) are mapped on their own and
  // given back when freed. By default the threshold rises to the size of each large block freed,
  // after which such blocks come from the heap, where a vector's outgrown copies stay resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  SetAgentHost(HostPaths::FromEnvironment());
  InitGrpcEnvironment();  // sets environment variables: before any other thread exists
  // The plugins and commands the agent starts must not talk to the service manager for it.
  notifier = SdNotifier::FromEnvironment();
  UnsetNotifyEnvironment();

  // Step 24: wait for a stop signal; SIGHUP reloads the configuration like the reload route.
  std::string sig = RunUntilStopSignal([&] { StartAgent(*opts); }, [] {
    INFO("[main] reload config on signal: hangup");
    (void)ReloadConfig();
  });
  LOGPRINTF("[main] stop begin.Signal: %v\n", sig);
  INFOF("[main] stop agent.Signal: %v\n", sig);
  if (notifier) (void)notifier->Send("STOPPING=1");
  // Queue and batch go to the spool (replayed at the next start) instead of being lost; the
  // kernel-log hits gathered since the last collection join the queue first.
  if (auto* cache = ReceiveDataCache()) {
    CollectKernelLogAtStop(
        [cache](std::vector<MetricValue> pass, std::stop_token st) {
          return cache->EnqueuePass(std::move(pass), st);
        },
        std::chrono::milliseconds(500));
    cache->FlushToSpool(std::chrono::milliseconds(1500));
  }
  FlushLogs(std::chrono::milliseconds(1000));
  LOGPRINTLN("[main] stopping agent ok");
  std::_Exit(0);
}

namespace {

void StartAgent(const Options& opts) {
  // Step 4: configuration.
  LoadConfig(opts.config, true);

  // Steps 5-7: agent log, retried until its prefix is "agent".
  {
    auto cfg = Config();
    const auto& l = cfg->log;
    if (l.logprefix.empty()) {
      // No log section (or no prefix): the logger would take its default prefix and the
      // retry below could never end.
      LOGPRINTLN("[ERROR][main] log.logprefix is empty: set it to \"agent\" in", opts.config);
      ExitAfterFlush(1);
    }
    InitLogger(l.logdir, l.logprefix, l.logsuffix, l.logsize, l.loglevel);
    while (LoggerPrefix() != "agent") {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      INFO("[main] logger init from config failed, retry ...");
      std::cout << "[main] logger init from config failed, retry ..." << std::endl;
      InitLogger(l.logdir, l.logprefix, l.logsuffix, l.logsize, l.loglevel);
    }
  }
  INFO("[main] logger init succeed");
  WarnUnknownKeys(*Config());

  // Step 8: name service.
  InitNameService();

  // Step 9: local address.
  if (!ContainsIPv4Pattern(Config()->ip.Get())) {
    LOGPRINTLN("[INFO][main][main] ip is not configured,resolve it");
    if (!InitLocalIp(true)) ExitAfterFlush(1);
    StartLocalIpRecheck();
  }

  // Step 10: connection pools and their purge tasks.
  StartConnPools();
  // Step 11: control-group switch.
  SetCGroupSwitch();
  // Step 12: kernel-log rule task.
  StartKlogConfTask();
  // Step 13: sample queue, consumer and batch timer.
  {
    auto cfg = Config();
    ReceiveData* cache = InitReceiveDataCache(cfg->package.queuelen);
    // Samples a killed agent had accepted go to the spool; this run keeps its own.
    cache->StartWriteAhead(cfg->resend.enabled ? cfg->resend.datadir : "");
    cache->StoreMetricValue(cfg->package.queuelen);
    cache->PackageDataTimer(cfg->package.frequency);
  }
  // Step 14: collector table.
  BuildMappers();
  // Step 15: history task.
  InitDataHistory(AgentTasks());
  // Step 16: spool replay tasks.
  ReceiveDataCache()->FillPointTimmer(Config()->resend.datadir);
  if (!Config()->transfer.gray.empty()) ReceiveDataCache()->FillPointTimmer(Config()->resend.datadirgray);
  // Step 17: plugin sync.
  SyncMinePlugins();
  // Step 18: version, alive, log sweep, HTTP API.
  StartHeartbeatTasks(kVersion);
  AgentTasks().Start("clean-log", [](std::stop_token st) { CleanLog(st); });
  if (auto s = RegisterMetrics(); !s) {
    LOGPRINTLN("[ERROR][main] register metrics failed:", s.error().text);
    FlushLogs(std::chrono::milliseconds(500));
    std::_Exit(1);
  }
  (void)RegisterCollectorHealth(prom::DefaultRegistry());
  SetPluginStatsSource({.current_latency = GetCurrentLatencyMap,
                        .max_latency = GetMaxLantencyMap,
                        .failed = GetFailedNumMap,
                        .processed = [] { return PluginProcesNum.load(); }});
  StartHttp();
  // Step 19: collection loop.
  Collect(AgentTasks(), Mappers(), CollectOptions{.sink = [](std::vector<MetricValue> pass) {
            if (auto* cache = ReceiveDataCache()) (void)cache->EnqueuePass(std::move(pass));
          }});
  // Steps 20-21: control-group limits.
  uint64_t mem_total = 0;  // KiB, for the limits
  if (auto mem = MemInfo(AgentHost()); mem) {
    mem_total = mem->MemTotal;
  } else {
    ERROR("[main] get memory info failed:", mem.error());
  }
  DeleteCGroupsMountPoint();
  StartCGroup(mem_total);

  // Step 22.
  const char* hp = std::getenv("http_proxy");
  const char* hsp = std::getenv("https_proxy");
  std::cout << (hp ? hp : "") << "\n" << (hsp ? hsp : "") << "\n";
  MarkStartedUp();  // a stop signal from here on means the orderly stop
  std::cout << "[main] start agent success" << std::endl;
  INFO("[main] start agent success");
  if (notifier) {
    if (auto s = notifier->Send("READY=1"); !s) WARN("[main] service manager:", s.error());
    StartSupervision(AgentTasks(), notifier);
  }

  // Step 23: standard error goes to fatal.log from here on.
  CatchFatalInfo(Config()->log.logdir);
}

}  // namespace
