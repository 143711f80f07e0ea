#include "funcs/agent.h"

CollectorResult AgentMetrics() { return std::vector<MetricValue>{}; }
CollectorResult AgentAddrResolution() { return std::vector<MetricValue>{}; }
CollectorResult AgentRetry() { return std::vector<MetricValue>{}; }
CollectorResult FilledDataMetrics() { return std::vector<MetricValue>{}; }
