// Shell commands with a time limit.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

// Runs "sh -c command" in a process group of its own (standard input and error on /dev/null)
// and returns what it wrote to standard output. After limit the whole group is killed and the
// error "[sys][getCmdOutBytes] exec cmd timeout, killed." returned (Errc::kTimeout); a failed
// start or a non-zero exit gives "[sys][getCmdOutBytes] exec cmd failed, error.". Both are
// logged here.
Result<std::string> getCmdOutBytes(const std::string& command,
                                   std::chrono::milliseconds limit = std::chrono::seconds(3));
