#include "main/collect_once.h"

#include <ctime>
#include <thread>

#include "config/config.h"
#include "funcs/funcs.h"
#include "log/log.h"

int RunCollectorsOnce(std::ostream& out, std::ostream& err, const TestRunOptions& opts) {
  const HistoryHooks& h = opts.hooks;
  auto readings = [&h] {
    for (const auto* step : {&h.update_cpu_stat, &h.update_disk_stats, &h.update_if_stats,
                             &h.update_process_stat, &h.update_common_process_stat}) {
      if (*step) (*step)();
    }
  };
  readings();
  std::this_thread::sleep_for(opts.gap);
  readings();

  ConfigPtr cfg = Config();
  std::string ip = cfg->ip.Get();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool failed = false;
  std::string line;
  for (const FuncsAndInterval& group : MakeMappers(*cfg)) {
    for (const CollectorFunc& f : group.Fs) {
      CollectorResult items = f.Fn();
      if (!items) {
        // The collector's own lines go through the asynchronous log writer: let them out
        // first, then write the verdict as one piece (err may be unbuffered standard error,
        // where each << is its own write and the log writer's lines would land in between).
        FlushLogs(std::chrono::seconds(1));
        err << ("collector " + f.Name + " failed (see the lines above)\n") << std::flush;
        failed = true;
        continue;
      }
      for (MetricValue& m : *items) {
        m.Endpoint = ip;
        m.Timestamp = now;
        m.Frequency = group.Interval;
        line.clear();
        AppendMetricValueJson(line, m);
        line += '\n';
        out << line;
      }
    }
  }
  out.flush();
  return failed ? 1 : 0;
}
