// Agent-side CPU of one run of a trivial plugin: check of the installed file (digest), spawn,
// capture, wait, decode, stamping and the hand-over of the batch (encoded as the upload
// request's JSON form; the gRPC call itself is measured by grpc_bench). The child's own CPU
// (the shell and its echo) is reported apart and excluded. Figures are printed, never asserted.
//
// Usage: plugin_bench [runs]   (default 300)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/md5.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "plugins/plugin_run.h"
#include "support/temp_dir.h"

namespace {

double CpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  TempDir tmp;
  (void)TryInitLogger(tmp / "log", "agent", ".log", 50, getenv("BENCH_LOGLEVEL") ? getenv("BENCH_LOGLEVEL") : "INFO");  // the agent's usual level
  std::string dir = tmp / "plugin";
  (void)MakePluginDir(dir);
  std::string script =
      "#!/bin/sh\necho '[{\"Metric\":\"m\",\"Value\":1.5,\"Tags\":\"a=b\"},{\"Value\":2}]'\n";
  std::ofstream(dir + "/trivial.sh") << script;

  MonitorItem item;
  item.Frequency = 60;
  item.ScriptName = "trivial.sh";
  item.ScriptMD5 = Md5Hex(script);
  item.MetricName = "bench.plugin";
  item.ScriptTimeout = 10;
  size_t sent = 0, bytes = 0;
  PluginEnv env;
  env.dir = [&] { return dir; };
  env.ip = [] { return std::string("10.0.0.1"); };
  env.gray = [] { return false; };
  env.update = [&](const std::vector<MetricValue>& b) {
    TransferRequest req{"session", "10.0.0.1", b, "token"};
    bytes += TransferRequestToJson(req, true).size();
    sent += b.size();
  };
  env.update_gray = env.update;
  env.string_update = [](const std::vector<StringMetricValue>&) {};

  for (int i = 0; i < 5; ++i) PluginRun(item, env);  // warm-up
  sent = 0;
  double self0 = CpuMs(RUSAGE_SELF), child0 = CpuMs(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) PluginRun(item, env);
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  double self = CpuMs(RUSAGE_SELF) - self0, child = CpuMs(RUSAGE_CHILDREN) - child0;
  FlushLogs(std::chrono::milliseconds(2000));
  std::printf("plugin run, agent side: %.3f ms CPU per run (target < 1 ms); child: %.3f ms CPU; "
              "wall %.3f ms; %d runs, %zu samples sent\n",
              self / runs, child / runs, wall / runs, runs, sent);
  return sent == static_cast<size_t>(runs) * 3 ? 0 : 1;
}
