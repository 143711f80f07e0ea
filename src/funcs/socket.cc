/*
 * Runs the socket-summary command, takes its ESTAB, TIME-WAIT and CLOSE-WAIT counts, and reports
 * them twice: as gauge series labelled by state and as three samples without tags. The no-argument
 * form runs the agent's standard command.
 */
#include "funcs/socket.h"

#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/socket_stat.h"

CollectorResult SocketStatSummaryMetrics(const std::string& command) {
  auto s = SocketStatSummary(command);
  if (!s) {
    ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.error());
    // Returning before the gauges are set keeps their previous values when the command fails.
    return std::nullopt;
  }
  double estab = (*s)["ESTAB"], time_wait = (*s)["TIME-WAIT"], close_wait = (*s)["CLOSE-WAIT"];
  ProTcpConnCount.WithLabelValues({"ESTAB"}).Set(estab);
  ProTcpConnCount.WithLabelValues({"TIME-WAIT"}).Set(time_wait);
  ProTcpConnCount.WithLabelValues({"CLOSE-WAIT"}).Set(close_wait);
  const std::vector<std::string> none;
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.tcp.establish.count", "gauge", none, estab),
      NewMetricValue("sys.host.tcp.timewait.count", "gauge", none, time_wait),
      NewMetricValue("sys.host.tcp.closewait.count", "gauge", none, close_wait),
  };
}

CollectorResult SocketStatSummaryMetrics() { return SocketStatSummaryMetrics(kSocketStatCmd); }
