// Who may steer the agent through its local API: pages in a browser on the host, local users
// without the token, and the files the API keeps in shared places.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "http_test_util.h"
#include "config/auth_token.h"
#include "log/log.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Call {
  const char* method;
  const char* path;
};

// Every route that changes state, shows the configuration or costs CPU on demand.
const Call kControlCalls[] = {
    {"GET", "/api/config"},
    {"GET", "/api/reload"},
    {"GET", "/debug/transfer?addr=evil-transfer"},
    {"GET", "/debug/zk?addr=evil.example:2181"},
    {"GET", "/debug/pprof/"},
    {"GET", "/debug/pprof/profile?seconds=1"},
    {"GET", "/debug/pprof/heap"},
    {"GET", "/debug/pprof/cmdline"},
    {"POST", "/debug/pprof/symbol"},
};

TEST_F(LocalApiTest, BrowserPagesAndCallersWithoutTheTokenChangeNothing) {
  auto before = Get("/api/config");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);
  WriteConfig("ERROR", "");  // a reload that got through would show as a new log level

  httplib::Client anon("127.0.0.1", port_);  // a browser or a local user: no token
  struct Shape {
    const char* name;
    httplib::Headers headers;
    int status;
  } shapes[] = {
      // <img src=...>: no Origin, but the browser says where the request comes from.
      {"img tag", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/page"}}, 403},
      {"older browser", {{"Referer", "http://evil.example/page"}}, 403},
      {"fetch", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"curl without token", {}, 401},
      {"curl with a wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
  };
  for (const auto& shape : shapes) {
    for (const auto& call : kControlCalls) {
      SCOPED_TRACE(std::string(shape.name) + " " + call.method + " " + call.path);
      auto r = std::string(call.method) == "GET" ? anon.Get(call.path, shape.headers)
                                                 : anon.Post(call.path, shape.headers, "0x1", "text/plain");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, shape.status);
      EXPECT_EQ(r->body.find(token_), std::string::npos);
    }
  }
  // A page's form posting samples is refused as well; the local push route needs no token.
  auto form = anon.Post("/api/update", {{"Sec-Fetch-Site", "cross-site"}}, "[]", "application/json");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 403);
  auto local = anon.Post("/api/update", "[]", "application/json");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);

  auto after = Get("/api/config");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, before->body);
  EXPECT_EQ(Config()->log.loglevel, "DEBUG");
  EXPECT_EQ(after->body.find(token_), std::string::npos);  // the path is shown, never the token
  EXPECT_NE(after->body.find("\"auth_token_file\":\"\""), std::string::npos) << after->body;

  // The token file is the agent user's alone, and no other user can read it.
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "auth_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_.size(), 2 * kAuthTokenBytes);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  if (::geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0) {
    ::chmod(tmp_.path().c_str(), 0755);  // let the other user reach the file itself
    std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups cat '" +
                      (tmp_ / "auth_token") + "' > /dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    ::chmod(tmp_.path().c_str(), 0700);
  }
}

TEST(AuthTokenFile, UnsafeFilesAreRefusedNamingTheReason) {
  TempDir tmp;
  const std::string good = tmp / "made";
  auto made = LoadOrCreateAuthToken(good);
  ASSERT_TRUE(made) << made.error().text;
  auto again = LoadOrCreateAuthToken(good);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);  // made once, then read
  auto other = LoadOrCreateAuthToken(tmp / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *made);

  std::ofstream(tmp / "loose") << "secret-token\n";
  ::chmod((tmp / "loose").c_str(), 0644);
  std::ofstream(tmp / "group") << "secret-token\n";
  ::chmod((tmp / "group").c_str(), 0620);
  std::filesystem::create_symlink(good, tmp / "link");
  std::filesystem::create_directory(tmp / "dir");
  ::chmod((tmp / "dir").c_str(), 0700);
  std::ofstream(tmp / "empty") << "\n";
  ::chmod((tmp / "empty").c_str(), 0600);
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {{"loose", "readable or writable by group or others"},
               {"group", "readable or writable by group or others"},
               {"link", "symbolic link"},
               {"dir", "not a regular file"},
               {"empty", "holds no token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadOrCreateAuthToken(tmp / c.name);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("secret-token"), std::string::npos);
  }
  EXPECT_TRUE(CheckAuthTokenFile(tmp / "absent").ok());  // made at start
  EXPECT_FALSE(CheckAuthTokenFile(tmp / "loose").ok());
}

TEST_F(LocalApiTest, ALooseTokenFileStopsTheApiNamingTheKey) {
  ::chmod((tmp_ / "auth_token").c_str(), 0640);
  auto api = http::OpenLocalApi(*Config());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().text.rfind("http.auth_token_file: ", 0), 0u) << api.error().text;
  EXPECT_EQ(api.error().text.find(token_), std::string::npos);
}

// The profiler writes by name and follows links: a link planted in the temporary directory,
// before or during a profile, must lead nowhere.
TEST_F(LocalApiTest, ProfileFollowsNoPlantedLink) {
  TempDir shared;  // stands for /tmp
  ::chmod(shared.path().c_str(), 01777);
  const std::string victim = tmp_ / "victim";
  std::ofstream(victim) << "root-only secret\n";
  ::chmod(victim.c_str(), 0600);
  const std::string old_name = shared / ("agent-cpu-" + std::to_string(getpid()) + ".prof");
  std::filesystem::create_symlink(victim, old_name);

  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", shared.path().c_str(), 1);
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    // Links at every name the profile may use that an attacker could guess.
    int i = 0;
    while (!stop) {
      std::error_code ec;
      std::filesystem::create_symlink(victim, shared / ("cpu.prof" + std::to_string(i++ % 8)), ec);
      for (const auto& e : std::filesystem::directory_iterator(shared.path(), ec)) {
        if (e.is_directory(ec)) std::filesystem::create_symlink(victim, e.path() / "cpu.prof", ec);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = Get("/debug/pprof/profile?seconds=1");
  stop = true;
  planter.join();
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadFile(victim), "root-only secret\n");
  EXPECT_EQ(r->body.find("root-only secret"), std::string::npos);
  if (r->status != 200) GTEST_SKIP() << "no CPU profiler here: " << r->body;
  // Nothing is left behind: no directory of the profile stays in the temporary directory.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(shared.path(), ec)) {
    EXPECT_FALSE(e.is_directory(ec)) << e.path();
  }
}

TEST_F(LocalApiTest, BodiesWithLineFeedsForgeNoLogLine) {
  ASSERT_TRUE(TryInitLogger(tmp_ / "log", "agent", ".log", 50, "DEBUG").ok());
  const std::string forged = "\n[2026-01-01 00:00:00.000000] [ERROR][main] forged line\n";
  // A refused push logs its body; an oversized one its first bytes.
  auto bad = cli_->Post("/api/update", "[{\"Value\":true}," + forged + "{}]", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  http::ServerLimits small;
  small.max_body = 256;
  auto api = http::OpenLocalApi(*Config(), small);
  ASSERT_TRUE(api) << api.error().text;
  httplib::Client cli("127.0.0.1", (*api)->server->Ports().at(0));
  auto big = cli.Post("/api/update", forged + std::string(300, ' ') + "[]", "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  ASSERT_TRUE(FlushLogs(std::chrono::seconds(2)));
  std::string log = ReadFile(LoggerCurrentFile());
  int seen = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    if (line.find("forged") == std::string::npos) continue;
    ++seen;
    EXPECT_NE(line.find("[http]"), std::string::npos) << line;  // inside the agent's own line
    EXPECT_NE(line.rfind("[2026-01-01", 0), 0u) << line;
  }
  EXPECT_EQ(seen, 2) << log;
}

TEST_F(LocalApiTest, RedirectAndMetricsHeaders) {
  // The redirect's body is HTML: a path written by a page stays text.
  std::string raw = RawExchange(port_, "GET /api/?x=%22%3E%3Cscript%3E HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Connection: close\r\n\r\n");
  std::string body = Body(raw);
  EXPECT_EQ(raw.rfind("HTTP/1.1 301", 0), 0u) << raw;
  EXPECT_EQ(body.find('"', body.find("href=\"") + 6), body.find("\">Moved")) << body;
  raw = RawExchange(port_, "GET /api/?\"><script>alert(1)</script> HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n\r\n");
  EXPECT_EQ(Body(raw).find("<script>"), std::string::npos) << raw;
  auto m = Get("/api/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_header_value("Vary"), "Accept, Accept-Encoding");
}

}  // namespace
