// The configuration check of `agent -t`: everything start-up would refuse, found without side
// effects (no task, no file or directory created, no peer contacted).
#pragma once

#include <string>
#include <vector>

// The problems of the configuration file at path, each beginning with the key it concerns;
// empty when start-up would accept the file.
std::vector<std::string> CheckConfigFile(const std::string& path);

// Runs the check: "configuration ok" on standard output and 0, or each problem on standard
// error and 1.
int RunConfigCheck(const std::string& path);
