// The agent's own metrics. Placeholder: the collectors report nothing yet.
#pragma once

#include "funcs/funcs.h"

CollectorResult AgentMetrics();
CollectorResult AgentAddrResolution();
CollectorResult AgentRetry();
CollectorResult FilledDataMetrics();
