// Throwaway TLS files for tests, made with the openssl command line by scripts/tls-certs.sh
// (see that script for the file names: ca, server, client, rogue-ca, rogue, other-name).
#pragma once

#include <cstdlib>
#include <string>

// Writes the files into dir for the services' name `name`; false when openssl failed.
inline bool MakeTestCerts(const std::string& dir, const std::string& name = "upstream.test") {
  std::string cmd = "bash '" + std::string(AGENT_SOURCE_DIR) + "/scripts/tls-certs.sh' '" + dir +
                    "' '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
