// Shared pieces of the plugin tests: a loopback HTTP server serving scripts by name, and an
// environment that records what a run sends.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_fetch.h"
#include "common/md5.h"
#include "plugins/plugin_run.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// Scripts served under /s/<name>; every request path is recorded.
class ScriptServer {
 public:
  ScriptServer() {
    http_.server().Get("/s/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    http_.Start();
  }
  void Put(const std::string& name, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[name] = body;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Prefix() const { return http_.Url("/s/"); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::vector<std::string> requests_;         // guarded by mu_
  LoopbackHttp http_;
};

// What runs sent, by road.
struct SentBatches {
  std::mutex mu;
  std::vector<std::vector<MetricValue>> update, gray;
  std::vector<std::vector<StringMetricValue>> strings;
};

inline PluginEnv RecordingEnv(const std::string& dir, SentBatches& sent, bool gray = true) {
  PluginEnv env;
  env.dir = [dir] { return dir; };
  env.ip = [] { return std::string("10.9.8.7"); };
  env.gray = [gray] { return gray; };
  env.update = [&sent](const std::vector<MetricValue>& b) {
    std::lock_guard lock(sent.mu);
    sent.update.push_back(b);
  };
  env.update_gray = [&sent](const std::vector<MetricValue>& b) {
    std::lock_guard lock(sent.mu);
    sent.gray.push_back(b);
  };
  env.string_update = [&sent](const std::vector<StringMetricValue>& b) {
    std::lock_guard lock(sent.mu);
    sent.strings.push_back(b);
  };
  return env;
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}
