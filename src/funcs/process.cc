#include "funcs/process.h"

CollectorResult PortMetrics() { return std::vector<MetricValue>{}; }
CollectorResult ProcessMetricsSafe() { return std::vector<MetricValue>{}; }
CollectorResult ProcessStatus() { return std::vector<MetricValue>{}; }
CollectorResult ProcessPercent() { return std::vector<MetricValue>{}; }
void UpdateProcessStat() {}
void UpdateCommonProcessStat() {}
