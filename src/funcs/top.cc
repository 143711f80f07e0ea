#include "funcs/top.h"

CollectorResult Top() { return std::vector<MetricValue>{}; }
