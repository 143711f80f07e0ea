// Every route of the local API against the real server over loopback.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "api_fixture.h"
#include "define/version.h"
#include "http/info_routes.h"
#include "http/pprof_routes.h"
#include "http_test_util.h"

namespace {

// Each row is sent through the fixture client, and only the status is checked. Any method other
// than "GET" goes out as a POST with the body "[]", so that body must be accepted by /api/update
// and refused with 400 by /api/upload. The 404 rows pin down that a known path asked with the
// wrong method is answered as not found.
TEST_F(LocalApiTest, EveryRouteAndMethodAnswers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api", 200},
      {"GET", "/api/version", 200},
      {"GET", "/api/config", 200},
      {"GET", "/api/collect", 200},
      {"GET", "/api/stats", 200},
      {"GET", "/api/metrics", 200},
      {"GET", "/api/cache", 200},
      {"GET", "/debug/pprof/", 200},
      {"GET", "/debug/pprof/threads", 200},
      {"GET", "/debug/pprof/heap", 200},
      {"GET", "/debug/pprof/cmdline", 200},
      {"GET", "/debug/pprof/symbol", 200},
      {"POST", "/debug/pprof/symbol", 200},
      {"GET", "/debug/pprof/threadcreate", 200},
      {"GET", "/debug/pprof/block", 200},
      {"GET", "/debug/pprof/mutex", 200},
      {"GET", "/debug/pprof/trace", 200},
      {"GET", "/debug/pprof/profile?seconds=1", 200},
      {"POST", "/api/update", 200},
      {"POST", "/api/upload", 400},
      {"POST", "/api/version", 404},
      {"GET", "/api/upload", 404},
      {"POST", "/api/cache", 404},
  };
  for (const auto& c : cases) {
    // The trace labels a failure with its method and path, so the failing row of the table can be
    // found.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = std::string(c.method) == "GET" ? Get(c.path) : Post(c.path, "[]");
    // The response is dereferenced below, so a missing reply ends the loop instead of crashing.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

// The index is compared byte for byte with its keys in sorted order, so any added route or changed
// description must be added here too.
TEST_F(LocalApiTest, IndexAndVersionByteForByte) {
  auto r = Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body,
            "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\",\"/api/config\":\"查看配置文件\","
            "\"/api/metrics\":\"获取监控数据\",\"/api/reload\":\"重新加载配置\",\"/api/stats\":\"查看统计信息\","
            "\"/api/update\":\"上传监控数据\",\"/api/upload\":\"上传监控数据(新)\",\"/api/version\":\"查看版本信息\","
            "\"/debug/pprof\":\"pprof性能检测\",\"/debug/transfer\":\"用于配置动态修改调试\","
            "\"/debug/zk\":\"用于配置动态修改zk地址\"}");
  r = Get("/api/version");
  ASSERT_TRUE(r);
  // The version body must have exactly these three keys in this order, with a commit of 40
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(r->body, std::regex(R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.8"\})")))
      << r->body;
  // Offset 13 is the length of {"commitNo":" so the reported commit must be this build's own
  // BuildCommit() value, placed right after the opening quote.
  EXPECT_EQ(r->body.find(BuildCommit()), 13u);
  // Only the content type of /api/reload is checked here; its outcomes are covered by
  // ReloadGoodAndBrokenFiles.
  r = Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

// The type lookup is exact and case sensitive: "disk" starts an object, "proc" starts an array,
// and any other value or no value gives the JSON string "No this Map" with status 200. When type
// repeats, the first value decides, so proc&disk gives an array.
TEST_F(LocalApiTest, CacheTypes) {
  struct Case {
    const char* query;
    std::string prefix;
  } cases[] = {{"?type=disk", "{"},
               {"?type=proc", "["},
               {"?type=Disk", "\"No this Map\""},
               {"?type=other", "\"No this Map\""},
               {"", "\"No this Map\""},
               {"?type=proc&type=disk", "["}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(std::string("/api/cache") + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(r->body.rfind(c.prefix, 0), 0u) << r->body;
    // For the fallback, the whole body must be the string, not just begin with it.
    if (c.prefix == "\"No this Map\"") EXPECT_EQ(r->body, c.prefix);
  }
}

TEST_F(LocalApiTest, DebugKnobsShowInConfigAndAreControlRoutes) {
  auto r = Get("/debug/zk?addr=10.9.9.9:2181&addr=other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"10.9.9.9:2181\"");
  r = Get("/debug/transfer?addr=%3Cns%3E");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"\\u003cns\\u003e\"");
  r = Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"zk\":\"10.9.9.9:2181\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"ns\":\"\\u003cns\\u003e\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"token\":\"******\""), std::string::npos);
  EXPECT_EQ(r->body.find("\"tok\""), std::string::npos);
  // The config output keeps a fixed key order, starting with ip, zk and a session timeout of 30.
  EXPECT_EQ(r->body.rfind("{\"ip\":\"127.0.0.1\",\"zk\":\"10.9.9.9:2181\",\"zk.session_timeout\":30,\"plugin\":null,\"heartbeat\":null,\"transfer\":{", 0), 0u)
      << r->body;  // sections absent from the file are null
  EXPECT_NE(r->body.find("\"resend\":null,\"tls\":{\"enabled\":false"), std::string::npos) << r->body;
  // A call with no addr clears the knob to the empty string, in both the reply and the live
  // configuration.
  r = Get("/debug/zk");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"\"");
  EXPECT_EQ(Config()->zk.Get(), "");
  // A cross-site request (Origin) cannot turn the knob.
  auto refused = cli_->Get("/debug/zk?addr=evil:2181", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(Config()->zk.Get(), "");
}

// A valid file with level ERROR is loaded first, so the later failures can be seen to keep it.
TEST_F(LocalApiTest, ReloadGoodAndBrokenFiles) {
  WriteConfig("ERROR", "");
  auto r = Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(Config()->log.loglevel, "ERROR");

  struct Case {
    const char* name;
    std::string content;  // "" = file removed
  } cases[] = {{"broken", "{ not json"}, {"missing", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty()) {
      std::remove((tmp_ / "cfg.json").c_str());
    } else {
      // The temporary stream is flushed and closed at the end of the statement, before the reload
      // request is sent.
      std::ofstream(tmp_ / "cfg.json") << c.content;
    }
    r = Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("cfg.json"), std::string::npos) << r->body;
    // A reload that fails answers 500 with the file name in the body, and the server keeps
    // answering afterward.
    EXPECT_EQ(Config()->log.loglevel, "ERROR");  // the running configuration is kept
    r = Get("/api");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(LocalApiTest, ProfileReadableByGooglePprof) {
  // The test is skipped when the tool is not installed, so it does not fail.
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) GTEST_SKIP() << "google-pprof missing";
  std::atomic<bool> stop{false};
  // A busy thread gives the two-second profile samples to record. volatile keeps the loop from
  // being optimised away.
  std::thread burn([&] {
    volatile double x = 0;
    while (!stop) x = x + 1.0;
  });
  auto r = Get("/debug/pprof/profile?seconds=2");
  // Get blocks until the profile is finished, so the burner is stopped only after the response
  // arrives.
  stop = true;
  burn.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  std::string prof = tmp_ / "cpu.prof";
  std::ofstream(prof, std::ios::binary) << r->body;
  // The profile is resolved against this test's own binary through /proc/<pid>/exe. "Total:" in
  // the text output shows that the file was parsed.
  std::string cmd = "google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " + prof + " > " +
                    (tmp_ / "pprof.txt") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(tmp_ / "pprof.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Total:"), std::string::npos) << text;

  // A non-numeric seconds value is rejected with 400 before any profiling.
  auto bad = Get("/debug/pprof/profile?seconds=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(LocalApiTest, ProfilingPagesDescribeThisProcess) {
  auto r = Get("/debug/pprof/threads");
  ASSERT_TRUE(r);
  // The threads page lists this process's pid followed by a space, along with a state column.
  EXPECT_NE(r->body.find(std::to_string(getpid()) + " "), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("state"), std::string::npos);
  r = Get("/debug/pprof/heap");
  ASSERT_TRUE(r);
  // The heap page must include the resident size and the uordblks allocator field.
  EXPECT_NE(r->body.find("VmRSS:"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("uordblks"), std::string::npos);
  r = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("http_test"), std::string::npos) << r->body;
  char addr[32];
  // The address of printf is formatted with %p and posted as plain text. The reply must report
  // exactly one symbol and name printf.
  std::snprintf(addr, sizeof addr, "%p", dlsym(RTLD_DEFAULT, "printf"));
  r = cli_->Post("/debug/pprof/symbol", addr, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("num_symbols: 1\n", 0), 0u);
  EXPECT_NE(r->body.find("printf"), std::string::npos) << r->body;
  r = Get("/debug/pprof/mutex");
  ASSERT_TRUE(r);
  // The mutex page answers 200 but says that it does not record.
  EXPECT_NE(r->body.find("does not record"), std::string::npos);
}

}  // namespace
