// Top processes collector. Placeholder: reports nothing yet.
#pragma once

#include "funcs/funcs.h"

CollectorResult Top();
