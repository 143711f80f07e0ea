// A throwaway ZooKeeper server for tests: a standalone server from the Debian package on a free
// loopback port with its own temporary data directory, plus node helpers on the C client.
//
// Starting the JVM costs about a second: share one server per test binary where practical
// (a GoogleTest environment or a static fixture). The destructor kills the server and removes
// its directory; the server is also killed if the test process dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

typedef struct _zhandle zhandle_t;

class ZkTestServer {
 public:
  // Starts a server and waits until it answers "srvr" (at most 60 s).
  static Result<std::unique_ptr<ZkTestServer>> Start();
  ~ZkTestServer();
  ZkTestServer(const ZkTestServer&) = delete;
  ZkTestServer& operator=(const ZkTestServer&) = delete;

  // One server shared by the whole test binary, started on first use and killed at exit.
  static Result<ZkTestServer*> Shared();

  // "127.0.0.1:<port>".
  std::string ConnectString() const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Kills the server and waits for it to exit; data and port are kept for Restart.
  void Stop();
  // Starts the server again on the same port with the same data.
  Status Restart();

  // Node helpers (a session of their own, reopened as needed).
  Status Create(const std::string& path, const std::string& data);  // creates parents
  Status Set(const std::string& path, const std::string& data);     // creates when missing
  Status Delete(const std::string& path);
  Status DeleteRecursive(const std::string& path);  // absent is fine
  Result<std::vector<std::string>> Children(const std::string& path);

  // A NameNodeContent record in its protobuf form.
  static std::string EncodeNameNode(const std::string& ip, uint32_t port);

  // A loopback port that nothing listens on right now.
  static int FreePort();

 private:
  ZkTestServer() = default;
  Status Launch();
  Result<zhandle_t*> Handle();
  void CloseHandle();

  int port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
  std::mutex mu_;
  zhandle_t* zh_ = nullptr;  // guarded by mu_
};
