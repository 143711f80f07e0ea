// A real HTTP server on a free loopback port for tests (cpp-httplib), served from its own
// thread and stopped when the object goes away. Routes are added before Start().
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  ~LoopbackHttp() { Stop(); }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  httplib::Server& server() { return srv_; }
  // Binds a free port on 127.0.0.1 and serves; returns the port (-1 on failure).
  int Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // Connections wait in the listen backlog until the accept loop runs.
    if (port_ > 0) {
      thread_ = std::thread([this] { srv_.listen_after_bind(); });
      // stop() takes effect only once the loop runs.
      while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port_;
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  int port_ = -1;
  std::thread thread_;
};
