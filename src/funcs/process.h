// Watched processes and ports: the collectors and the two process refreshes.
// Placeholder: the collectors report nothing yet and the refreshes do nothing.
#pragma once

#include "funcs/funcs.h"

CollectorResult PortMetrics();
CollectorResult ProcessMetricsSafe();
CollectorResult ProcessStatus();
CollectorResult ProcessPercent();
// Refreshes the watched processes' readings; called every interval.agent seconds.
void UpdateProcessStat();
// Refreshes the common processes' readings; called every transfer.interval / 2 seconds.
void UpdateCommonProcessStat();
