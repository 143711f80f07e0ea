// The command line: -c <file>, -v, -u, -d <data>, -h. Values follow as the next argument or
// joined with "=" (-c=etc/cfg.json); "--name" is accepted like "-name".
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

struct Options {
  std::string config;
  bool version = false;
  bool upload = false;
  std::string data;
  bool help = false;
  bool check = false;     // -t: check the configuration and exit
  bool test_run = false;  // -T: run every collector once, print the samples and exit
};

// The default configuration path: two levels above the program path + "/etc/cfg.json", made
// absolute; "etc/cfg.json" when that cannot be computed.
std::string DefaultConfigPath(const std::string& argv0);

// Errors carry the line naming the problem (the caller prints it and the usage summary).
Result<Options> ParseOptions(const std::vector<std::string>& args, const std::string& default_config);

std::string Usage(const std::string& program, const std::string& default_config);
