// upstream-sim: the local transfer and heartbeat services (see README.md).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "upstream_sim.h"

namespace {

// The usage text is printed to stdout for --help and appended to stderr after every argument
// error.
const char kUsage[] =
    "usage: upstream-sim [--host H] [--port N] [--record FILE] [--fail-file PATH]\n"
    "                    [--fail-every N] [--latency-ms N] [--invalid N|all]\n"
    "                    [--items FILE] [--klog FILE]\n"
    "                    [--zk CONNSTR --register /node/path[,/node/path...]]\n"
    "                    [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n";

// Splits on commas and drops empty pieces: "/a,,/b," gives {"/a", "/b"}, and "" gives an empty
// list. The loop ends once start passes s.size(), after the final piece is taken.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Accepts only text that strtoll consumes to the end, so "12x" and "" fail. A parsed value still
// has to pass each flag's own range check in main.
bool ParseInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  UpstreamSimOptions opts;
  opts.keep_records = false;  // a long-running program writes its record file only
  std::string zk;
  std::vector<std::string> register_paths;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool has_value = false;
    // Both "--flag=value" and "--flag value" are accepted; "--port=" yields an empty value, which
    // ParseInt then rejects.
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Without '=', the next argument is taken as the value even when it looks like a flag.
    if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << flag << "\n" << kUsage;
        return 2;
      }
      value = argv[++i];
    }
    long long n = 0;
    // A value that fails to parse or is out of range falls through to "bad option", so "--port
    // 70000" exits with status 2 rather than being ignored.
    if (flag == "--host") {
      opts.host = value;
    } else if (flag == "--port" && ParseInt(value, n) && n >= 0 && n < 65536) {
      opts.port = static_cast<int>(n);
    } else if (flag == "--record") {
      opts.record_file = value;
    } else if (flag == "--fail-file") {
      opts.fail_file = value;
    } else if (flag == "--fail-every" && ParseInt(value, n) && n >= 0 && n < (1 << 30)) {
      opts.fail_every = static_cast<int>(n);
    } else if (flag == "--latency-ms" && ParseInt(value, n) && n >= 0) {
      opts.latency_ms = static_cast<int>(n);
    } else if (flag == "--invalid" && value == "all") {
      opts.invalid = UpstreamSim::kInvalidAll;
    } else if (flag == "--invalid" && ParseInt(value, n) && n >= 0) {
      opts.invalid = n;
    } else if (flag == "--items") {
      opts.items_file = value;
    } else if (flag == "--klog") {
      opts.klog_file = value;
    } else if (flag == "--tls-cert") {
      opts.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      opts.tls_key_file = value;
    } else if (flag == "--tls-client-ca") {
      opts.tls_client_ca_file = value;
    } else if (flag == "--zk") {
      zk = value;
    } else if (flag == "--register") {
      // A repeated --register replaces the earlier list instead of adding to it.
      register_paths = SplitComma(value);
    } else {
      std::cerr << "bad option " << flag << " " << value << "\n" << kUsage;
      return 2;
    }
  }
  // Checked after all flags are read, so --zk may come before or after --register.
  if (!register_paths.empty() && zk.empty()) {
    std::cerr << "--register needs --zk\n" << kUsage;
    return 2;
  }

  // The stop signals are taken by sigwait below; block them before gRPC starts its threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so no later thread takes SIGINT or
  // SIGTERM; they stay pending until sigwait collects them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  UpstreamSim sim(opts);
  if (auto st = sim.Start(); !st) {
    std::cerr << "upstream-sim: " << st.error().text << std::endl;
    return 1;
  }
  std::unique_ptr<ZkRegistration> reg;
  if (!register_paths.empty()) {
    // Registers the port that Start actually bound, which differs from opts.port when --port is 0.
    auto r = ZkRegistration::Register(zk, register_paths, opts.host, sim.port());
    if (!r) {
      std::cerr << "upstream-sim: register in ZooKeeper: " << r.error().text << std::endl;
      return 1;
    }
    reg = std::move(*r);
  }
  // Printed only after the ZooKeeper nodes exist, so a script that waits for this line also sees
  // the registration.
  std::printf("listening on %s\n", sim.Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; the value in sig is not used.
  sigwait(&set, &sig);
  reg.reset();  // removes the ephemeral nodes at once
  sim.Stop();
  return 0;
}
