// Filling the name container from ZooKeeper: the initial fetch with retries (with child
// watches) and one refresh pass with time-limited reads (without watches).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/error.h"
#include "utils/nameservice/name_container.h"

// Short service name -> full name (the ZooKeeper node whose children are the instances).
using NameList = std::map<std::string, std::string>;

// Fetches every name with FetchZkName, up to 3 attempts each, pausing retry_pause after each
// failed attempt; failures are logged and the next name is tried, while a background task keeps
// fetching the failed name with a back-off until its watch holds (RearmWatch). Ends with a
// debug line of the container's contents.
void updateNames(NameContainer& c, const std::string& connstr, const NameList& names,
                 std::chrono::milliseconds retry_pause = std::chrono::milliseconds(100));

// One refresh pass: FetchZkListNameWithTimeout for every name; the first failure ends the pass
// and is returned (names not yet visited keep their lists).
Status updateListNamesWithTimeout(NameContainer& c, const std::string& connstr,
                                  const NameList& names, std::chrono::milliseconds limit);
