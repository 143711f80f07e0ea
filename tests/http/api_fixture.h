// The local API in-process over loopback, with its configuration in a temporary file (so that
// reload reads a real file) and the upstream simulator as the transfer service.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <string>

#include "../../tools/upstream-sim/upstream_sim.h"
#include "common/file/file.h"
#include "common/format.h"
#include "config/config.h"
#include "http/http.h"
#include "support/temp_dir.h"

class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpstreamSimOptions so;
    sim_ = std::make_unique<UpstreamSim>(so);
    ASSERT_TRUE(sim_->Start());
    WriteConfig("DEBUG", "");
    ASSERT_TRUE(TryLoadConfig(tmp_ / "cfg.json", false));
    auto api = http::OpenLocalApi(*Config());
    ASSERT_TRUE(api) << api.error().text;
    api_ = std::move(*api);
    port_ = api_->server->Ports().at(0);
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli_->set_read_timeout(30, 0);
    // The token file the API made beside the configuration file: control routes need it.
    auto token = ToTrimString(tmp_ / "auth_token");
    ASSERT_TRUE(token) << token.error().text;
    token_ = *token;
    cli_->set_bearer_token_auth(token_.c_str());
  }

  void WriteConfig(const std::string& level, const std::string& gray, const std::string& token = "tok") {
    std::ofstream(tmp_ / "cfg.json") << Sprintf(
        R"({"ip":"127.0.0.1","zk":"127.0.0.1:1","transfer":{"addr":"%s","ns":"/t/transfer","gray":"%s",)"
        R"("timeout":5,"token":"%s"},"log":{"logdir":"%s","logprefix":"agent","loglevel":"%s"},)"
        R"("http":{"enabled":true,"listen_port":0},"package":{"size":100,"frequency":10,"queuelen":100}})",
        sim_->Address(), gray, token, tmp_ / "log", level);
  }

  httplib::Result Get(const std::string& path) { return cli_->Get(path); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return cli_->Post(path, body, "application/json");
  }

  TempDir tmp_;
  std::unique_ptr<UpstreamSim> sim_;
  std::unique_ptr<http::LocalApi> api_;
  std::unique_ptr<httplib::Client> cli_;
  int port_ = 0;
  std::string token_;
};
