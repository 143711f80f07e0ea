// Kernel-log watcher: the collector of matched lines and the watcher task.
// Placeholder: the collector reports nothing yet and the watcher returns at once.
#pragma once

#include <stop_token>
#include <string>

#include "funcs/funcs.h"

CollectorResult KernelLog();
// Follows the system log and counts lines matching the kernel-log rules; runs until stopped.
// logdir holds the watcher's record file.
void CollectKernelLog(std::stop_token stop, std::string logdir);
