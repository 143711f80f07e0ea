// HttpFetch against a real HTTP server on loopback: the request runs in a helper process.
#include "common/http_fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class HttpFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetFetchProgram(FETCH_CHILD);
    ::setenv("no_proxy", "127.0.0.1", 1);  // a proxy of the test host must not see loopback
  }
  void SetUp() override {
    auto& s = http_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world\n", "text/plain");
    });
    s.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("landed", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         std::string chunk(10000, 'y');
                                         for (int i = 0; i < 10; ++i) {
                                           if (!sink.write(chunk.data(), chunk.size())) break;
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    ASSERT_GT(http_.Start(), 0);
  }

  // An empty file created exclusively, as callers do before a fetch.
  std::string NewFile(const std::string& name) {
    std::string p = dir_ / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return p;
  }

  TempDir dir_;
  LoopbackHttp http_;
};

TEST_F(HttpFetchTest, WritesBodyToTheGivenFile) {
  FetchOptions o;
  o.out_path = NewFile("out");
  auto r = HttpFetch(http_.Url("/hello"), o);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bytes, 12);
  EXPECT_EQ(ReadFileText(o.out_path), "hello world\n");
}

TEST_F(HttpFetchTest, StatusOfAnyAnswerIsAResult) {
  auto r = HttpFetch(http_.Url("/missing"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 404);
}

TEST_F(HttpFetchTest, RedirectsFollowedUpToTheLimit) {
  struct Case {
    const char* path;
    long max_redirects;
    bool ok;
    long status;
  } cases[] = {
      {"/hop/10", 10, true, 200},
      {"/hop/11", 10, false, 0},
      {"/hop/1", 0, true, 302},  // not followed: the redirect itself is the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FetchOptions o;
    o.max_redirects = c.max_redirects;
    auto r = HttpFetch(http_.Url(c.path), o);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text);
    if (c.ok) {
      EXPECT_EQ(r->status, c.status);
    } else {
      EXPECT_NE(r.error().text.find("redirect"), std::string::npos) << r.error().text;
    }
  }
}

TEST_F(HttpFetchTest, OnlyHttpAndHttpsAlsoOnRedirects) {
  auto direct = HttpFetch("file:///etc/hostname");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().code, Errc::kInvalid);
  auto redirected = HttpFetch(http_.Url("/to-file"));
  ASSERT_FALSE(redirected.ok());
}

TEST_F(HttpFetchTest, OverallTimeLimit) {
  FetchOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = HttpFetch(http_.Url("/slow"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kTimeout) << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpFetchTest, ByteCapWithAndWithoutLength) {
  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    FetchOptions o;
    o.max_bytes = 50000;
    o.out_path = NewFile(std::string("cap") + (path + 1));
    auto r = HttpFetch(http_.Url(path), o);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("exceeds 50000 bytes"), std::string::npos) << r.error().text;
    EXPECT_LE(std::filesystem::file_size(o.out_path), 50000u);
    o.max_bytes = 100000;
    auto full = HttpFetch(http_.Url(path), o);
    ASSERT_TRUE(full.ok()) << full.error().text;
    EXPECT_EQ(full->bytes, 100000);
  }
}

TEST_F(HttpFetchTest, HeadersOnlyStopsAtTheAnswer) {
  FetchOptions o;
  o.headers_only = true;
  o.max_bytes = 10;  // the body is never read
  auto r = HttpFetch(http_.Url("/big"), o);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  auto missing = HttpFetch(http_.Url("/nothing"), o);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpFetchTest, UnreachablePeerAndSymlinkTarget) {
  http_.Stop();
  auto r = HttpFetch(http_.Url("/hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kUnavailable) << r.error().text;

  // The body file is never reached through a symbolic link.
  std::string target = NewFile("target");
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  FetchOptions o;
  o.out_path = link;
  auto l = HttpFetch(http_.Url("/hello"), o);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().code, Errc::kIo);
}

TEST_F(HttpFetchTest, NoHelperLeftBehind) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HttpFetch(http_.Url("/hello")).ok());
  // Every helper has been reaped: no child of this process remains, zombie or not.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A URL may carry a login: it reaches the helper on a pipe, never on its command line, which
// every user can read in ps.
TEST_F(HttpFetchTest, UrlIsNotOnTheHelpersCommandLine) {
  std::string url = http_.Url("/slow");
  url.insert(url.find("://") + 3, "user:s3cret-in-url@");
  std::atomic<bool> done{false};
  Result<FetchResult> r = Error(Errc::kOther, "not run");
  std::thread t([&] {
    r = HttpFetch(url);
    done = true;
  });
  bool seen_helper = false, leaked = false;
  while (!done) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find("--fetch-child") != std::string::npos) seen_helper = true;
      if (cmd.find("s3cret-in-url") != std::string::npos) leaked = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(seen_helper);
  EXPECT_FALSE(leaked);
  FetchOptions o;
  auto too_long = HttpFetch(http_.Url("/hello?") + std::string(20000, 'a'), o);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, Errc::kInvalid);
}

TEST_F(HttpFetchTest, HelperThatOverrunsIsKilledAndReaped) {
  // A stand-in helper that never answers.
  std::string hang = dir_ / "hang.sh";
  {
    std::ofstream f(hang);
    f << "#!/bin/sh\nexec sleep 60\n";
  }
  ::chmod(hang.c_str(), 0755);
  SetFetchProgram(hang);
  FetchOptions o;
  o.timeout = 100ms;
  auto r = HttpFetch(http_.Url("/hello"), o);
  SetFetchProgram(FETCH_CHILD);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kTimeout) << r.error().text;
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
