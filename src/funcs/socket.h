// TCP connection-state collector.
#pragma once

#include <string>

#include "funcs/funcs.h"

// "sys.host.tcp.establish.count", "...timewait.count", "...closewait.count" and the gauge
// tcp_connection_count; std::nullopt when the command failed. command is the "ss" pipeline
// (replaceable for tests).
CollectorResult SocketStatSummaryMetrics(const std::string& command);
CollectorResult SocketStatSummaryMetrics();
