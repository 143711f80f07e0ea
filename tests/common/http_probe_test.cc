// HttpProbe against loopback servers: plain addresses are asked in-process, everything else goes
// to the helper process (here a program that does not exist, so a routed probe fails visibly).
#include "common/http_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/http_fetch.h"
#include "support/tiny_http.h"

namespace {

using namespace std::chrono_literals;

std::string At(const TinyHttp& srv, const std::string& rest = "/") {
  return "http://127.0.0.1:" + std::to_string(srv.port()) + rest;
}

class HttpProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFetchProgram("/nonexistent/fetch-helper"); }
  void TearDown() override {
    ::unsetenv("http_proxy");
    SetFetchProgram(FETCH_CHILD);
  }
};

TEST_F(HttpProbeTest, FirstFinalAnswerCountsWhateverItsStatus) {
  struct Case {
    const char* reply;
    long status;  // 0: the probe fails
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
      {"HTTP/1.1 301 Moved\r\nLocation: http://elsewhere.invalid/\r\n\r\n", 301},  // not followed
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\n\r\n", 503},
      {"HTTP/1.0 200 OK\nServer: old\n\nbody", 200},
      {"SSH-2.0-OpenSSH_9.2\r\n", 0},          // not HTTP
      {"", 0},                                 // closed without an answer
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", 0},  // closed before the headers ended
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    TinyHttp srv(c.reply, false);
    auto r = HttpProbe(At(srv), 3s);
    if (c.status == 0) {
      EXPECT_FALSE(r.ok()) << c.reply;
    } else {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().text;
      EXPECT_EQ(*r, c.status) << c.reply;
    }
  }
}

TEST_F(HttpProbeTest, RequestLine) {
  TinyHttp srv("HTTP/1.1 200 OK\r\n\r\n", false);
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string rest, target;
  } cases[] = {{"", "/"}, {"/a/b?c=1&d", "/a/b?c=1&d"}, {"?q=1", "/?q=1"}, {"/x#frag", "/x"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(HttpProbe("HTTP://" + host + c.rest, 3s).ok()) << c.rest;
    EXPECT_EQ(srv.LastRequest(), "GET " + c.target + " HTTP/1.1\r\nHost: " + host +
                                     "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(HttpProbeTest, FailuresWithinTheTimeLimit) {
  // Connected but never answered: a listener that never accepts.
  int port = 0;
  int fd = ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = HttpProbe("http://127.0.0.1:" + std::to_string(port) + "/", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kTimeout);
  ::close(fd);  // now nothing listens there
  r = HttpProbe("http://127.0.0.1:" + std::to_string(port) + "/", 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Errc::kUnavailable) << r.error().text;
}

TEST_F(HttpProbeTest, WhatIsNotPlainGoesToTheHelper) {
  TinyHttp srv("HTTP/1.1 204 No Content\r\n\r\n", false);
  const std::string port = std::to_string(srv.port());
  // The helper program does not exist: a routed probe fails with the helper's start error.
  struct Case {
    std::string url;
    bool in_process;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", true},
      {"http://localhost:" + port + "/plugins/", true},
      {"http://user:secret@127.0.0.1:" + port + "/", false},
      {"https://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.1:" + port + "/a b", false},
      {"http://127.0.0.1:0/", false},
  };
  for (const auto& c : cases) {
    auto r = HttpProbe(c.url, 3s);
    EXPECT_EQ(r.ok(), c.in_process) << c.url;
    if (!c.in_process) {
      EXPECT_NE(r.error().text.find("fetch"), std::string::npos) << r.error().text;
    }
  }
  // A proxy in the environment: libcurl decides (proxy, no_proxy), so the helper is used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  EXPECT_FALSE(HttpProbe("http://127.0.0.1:" + port + "/", 3s).ok());
}

}  // namespace
