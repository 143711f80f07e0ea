#include "funcs/kernel_log.h"

CollectorResult KernelLog() { return std::vector<MetricValue>{}; }
void CollectKernelLog(std::stop_token /*stop*/, std::string /*logdir*/) {}
