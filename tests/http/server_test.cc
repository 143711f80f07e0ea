// The server layer over loopback: routing, redirects, the peer rule, the fault catcher and
// the size and time limits.
#include "http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "http/http.h"
#include "http_test_util.h"

namespace {

using http::Access;
using http::Request;
using http::Response;

// A 32-character token used both to build the route table and in the Authorization headers the
// tests send.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The fixture registers one route for each access level plus a route that throws, then starts a
// server on a free loopback port. The server holds a raw pointer to routes_. server_ is declared
// after routes_, so it is destroyed first.
class ServerTest : public ::testing::Test {
 protected:
  void Open(http::ServerLimits limits = {}) {
    // The lambda supplies the host's own address. HostAllowed accepts it in a Host header next to
    // the loopback names.
    routes_ = std::make_unique<http::RouteTable>([] { return std::string("10.1.2.3"); },
                                                 std::string(kToken));
    routes_->Add("GET", "/api", Access::kOpen, [](const Request& r, Response& w) {
      w.Text(200, "api q=" + r.Query("q"));
    });
    routes_->Add("GET", "/debug/pprof/", Access::kControl,
                 [](const Request&, Response& w) { w.Text(200, "index"); });
    routes_->Add("POST", "/api/update", Access::kLocal, [](const Request& r, Response& w) {
      auto b = r.ReadBody();
      if (!b) {
        // Only the too-large error maps to 413; any other body error is a 400.
        w.Text(b.error().text == http::kBodyTooLarge ? 413 : 400, b.error().text);
        return;
      }
      w.Text(200, "len=" + std::to_string(b->size()));
    });
    routes_->Add("GET", "/boom", Access::kOpen,
                 [](const Request&, Response&) { throw std::runtime_error("handler fault"); });
    http::ListenerOptions o;
    // Port 0 lets the kernel choose a port, which Ports() then reports.
    o.addresses = {"127.0.0.1:0"};
    o.routes = routes_.get();
    o.limits = limits;
    auto s = http::HttpServer::Start(o);
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
    port_ = server_->Ports().at(0);
  }
  std::unique_ptr<http::RouteTable> routes_;
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
};

TEST(PeerRule, AddressesHostsAndOrigin) {
  struct Case {
    const char* addr;
    bool loopback;
  } peers[] = {{"127.0.0.1", true},       {"127.1.2.3", true},   {"::1", true},
               {"[::1]", true},           {"::ffff:127.0.0.1", true},
               {"10.1.2.3", false},       {"128.0.0.1", false},  {"126.255.255.255", false},
               {"::ffff:10.0.0.1", false}, {"fe80::1", false},   {"", false},
               {"localhost", false},      {"0.0.0.0", false}};
  for (const auto& c : peers) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(http::IsLoopbackPeer(c.addr), c.loopback);
    Request r;
    r.remote_addr = c.addr;
    // With no headers, LocalAllowed comes down to the peer check alone.
    EXPECT_EQ(http::LocalAllowed(r, "10.1.2.3"), c.loopback);
  }
  // For Host, the port is ignored and the name is compared case-insensitively. An empty Host
  // passes, while a loopback name used as a prefix of another host, or an unclosed bracket, fails.
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {{"", true},
               {"127.0.0.1:8080", true},
               {"127.0.0.1", true},
               {"localhost:8080", true},
               {"LOCALHOST", true},
               {"[::1]:8080", true},
               {"10.1.2.3:8080", true},
               {"10.1.2.4:8080", false},
               {"evil.example:8080", false},
               {"127.0.0.1.evil.example", false},
               {"[::1", false}};
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(http::HostAllowed(c.host, "10.1.2.3"), c.ok);
  }
  // What a browser adds to a request of a page: only the caller's own tools and same-origin
  // pages pass.
  struct PageCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } pages[] = {
      {"curl", {{"Host", "127.0.0.1:1"}}, true},
      {"origin", {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"cross-site", {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"same-site", {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"typed address", {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "none"}}, true},
      {"same-origin", {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"foreign referer", {{"Host", "127.0.0.1:1"}, {"Referer", "http://evil.example/x"}}, false},
      {"other port referer", {{"Host", "127.0.0.1:1"}, {"Referer", "http://127.0.0.1:2/"}}, false},
      {"https referer", {{"Host", "127.0.0.1:1"}, {"Referer", "https://127.0.0.1:1/"}}, false},
      {"own referer", {{"Host", "127.0.0.1:1"}, {"Referer", "http://127.0.0.1:1/api?x"}}, true},
      {"referer without host", {{"Referer", "http://127.0.0.1:1/"}}, false},
  };
  // Every page case comes from a loopback peer, so only the headers decide. Any Origin fails,
  // Sec-Fetch-Site passes only as none or same-origin, and a Referer must match the Host's scheme,
  // host and port, which needs a Host header.
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    Request r;
    r.remote_addr = "127.0.0.1";
    r.headers = c.headers;
    EXPECT_EQ(http::LocalAllowed(r, "10.1.2.3"), c.ok);
  }
}

// The scheme is matched without regard to case, and extra spaces around the token are tolerated.
// The token itself must match exactly: the rows that drop a character, add one, or change the last
// one all fail.
TEST(PeerRule, BearerToken) {
  const std::string tok = kToken;
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {{"Bearer " + tok, true},
               {"bearer " + tok, true},
               {"Bearer  " + tok + " ", true},
               {"Bearer " + tok.substr(1), false},
               {"Bearer " + tok + "0", false},
               {"Bearer " + tok.substr(0, 31) + "E", false},
               {"Basic " + tok, false},
               {tok, false},
               {"Bearer ", false},
               {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(http::BearerTokenMatches(c.header, tok), c.ok);
  }
  EXPECT_FALSE(http::BearerTokenMatches("Bearer ", ""));  // no token configured: nothing passes
}

// Raw requests show the exact status lines. Only the first repeated q is used, and %20 and + both
// decode to a space. A trailing slash redirects GET with 301 and POST with 307, keeping the query.
// A wrong method, including HEAD, gets the plain-text 404.
TEST_F(ServerTest, RoutesRedirectsAnd404) {
  Open();
  struct Case {
    std::string request;
    std::string status_line;
    std::string has;
  } cases[] = {
      {"GET /api?q=1&q=2 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "api q=1"},
      {"GET /api?q=a%20b+c HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "api q=a b c"},
      {"GET /api/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301", "Location: /api\r\n"},
      {"GET /api/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301", "Location: /api?q=1\r\n"},
      {"GET /debug/pprof HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301", "Location: /debug/pprof/\r\n"},
      {"POST /api/update/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 307",
       "Location: /api/update\r\n"},
      {"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
      {"GET /api/update HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
      {"GET /api/update/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "Content-Type: text/plain; charset=utf-8"},
      {"HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    // The read stops after 300 ms because a kept-alive connection may stay open after the reply.
    std::string got = ReadUntilClose(fd, std::chrono::milliseconds(300));
    close(fd);
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    EXPECT_NE(got.find(c.has), std::string::npos) << got;
  }
}

// A control route without the right bearer token gets 401 with WWW-Authenticate: Bearer and a body
// that never echoes the token. An Origin header, a cross-site Sec-Fetch-Site, or a foreign Host
// gets 403 even with the token.
TEST_F(ServerTest, ControlRoutesRefuseOriginAndForeignHost) {
  Open();
  httplib::Client cli("127.0.0.1", port_);
  const std::string bearer = std::string("Bearer ") + kToken;
  auto ok = cli.Get("/debug/pprof/", {{"Authorization", bearer}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  for (const std::string& auth : {std::string(), std::string("Bearer wrong"), std::string("Bearer ")}) {
    SCOPED_TRACE(auth);
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    auto denied = cli.Get("/debug/pprof/", h);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    EXPECT_EQ(denied->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(denied->body.find(kToken), std::string::npos);
  }
  // A page in a browser never reaches a control route, token or not.
  auto origin = cli.Get("/debug/pprof/", {{"Origin", "http://evil.example"}, {"Authorization", bearer}});
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->status, 403);
  auto page = cli.Get("/debug/pprof/", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", bearer}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // The local push route needs no token, but refuses pages too.
  auto push = cli.Post("/api/update", "[]", "application/json");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->status, 200);
  // The local route needs no token, but a foreign Referer still gets 403.
  auto form = cli.Post("/api/update", {{"Referer", "http://evil.example/form"}}, "[]", "application/json");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 403);
  std::string raw = RawExchange(port_, "GET /debug/pprof/ HTTP/1.1\r\nHost: rebound.example\r\nAuthorization: " + bearer + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;
  raw = RawExchange(port_, "GET /api HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://x\r\nConnection: close\r\n\r\n");
  // An open route ignores both Host and Origin.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;  // open routes stay open
}

TEST_F(ServerTest, FaultCatcherAnswers500AndServingGoesOn) {
  Open();
  httplib::Client cli("127.0.0.1", port_);
  // Stderr is captured around the call so the logged exception text can be checked.
  testing::internal::CaptureStderr();
  auto r = cli.Get("/boom");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The fault answers 500 with an empty body, and the next request is served normally.
  EXPECT_EQ(r->body, "");
  EXPECT_NE(err.find("handler fault"), std::string::npos) << err;
  auto after = cli.Get("/api");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, BodyLimitsHoldForLengthAndChunkedBodies) {
  http::ServerLimits l;
  // With max_body at 1000 bytes, a declared length of 1000000000 is refused with 413 from the
  // header alone, and the connection is closed.
  l.max_body = 1000;
  Open(l);
  bool closed = false;
  // Declared too large: refused before the body is read, and the connection ends.
  std::string raw = RawExchange(port_, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n" +
                                           std::string(600, 'a'), &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_TRUE(closed);
  // At the limit: accepted.
  raw = RawExchange(port_, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                               std::string(1000, 'a'));
  EXPECT_NE(raw.find("len=1000"), std::string::npos) << raw;
  // Chunked, growing past the limit.
  std::string chunked = "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x1f4 is 500, so three chunks add up to 1500 bytes. The running total passes 1000 on the third
  // chunk, which gives a 413 and closes the connection.
  for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  raw = RawExchange(port_, chunked, &closed);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_TRUE(closed);
  // Chunked within the limit.
  raw = RawExchange(port_, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(raw.find("len=5"), std::string::npos) << raw;
}

TEST_F(ServerTest, HeaderLimitAndSlowClients) {
  http::ServerLimits l;
  // The header limit is 4096 bytes, and both the request and idle timeouts are 500 ms.
  l.max_header = 4096;
  l.request_timeout_ms = 500;
  l.keep_alive_timeout_ms = 500;
  Open(l);
  // Oversized headers: refused, never handled.
  bool closed = false;
  std::string raw = RawExchange(port_, "GET /api HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'h') + "\r\n\r\n", &closed);
  EXPECT_EQ(raw.find("api q="), std::string::npos) << raw;
  // An 8000-byte header must never reach the handler; the server either closes the connection or
  // answers with a 4xx.
  EXPECT_TRUE(closed || raw.rfind("HTTP/1.1 4", 0) == 0) << raw;

  // A client that never finishes its headers is dropped after the read limit.
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /api HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  // The headers are never finished, so only the 500 ms request timeout ends the connection, well
  // inside the 8 s bound.
  ReadUntilClose(fd, std::chrono::milliseconds(10000), &closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // An idle kept-alive connection is closed after the idle limit.
  fd = ConnectLoopback(port_);
  // After the reply, the connection sits idle and must be closed by the keep-alive timeout.
  SendAll(fd, "GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntilClose(fd, std::chrono::milliseconds(10000), &closed);
  close(fd);
  EXPECT_NE(got.find("api q="), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, TakenPortFailsTheStart) {
  // Open holds port_, so a second Start on it must fail with the port number in its error text.
  Open();
  http::RouteTable t;
  http::ListenerOptions o;
  o.addresses = {"127.0.0.1:" + std::to_string(port_)};
  o.routes = &t;
  auto s = http::HttpServer::Start(o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find(std::to_string(port_)), std::string::npos) << s.error().text;
}

TEST(LocalApiAddresses, OneListenerWhenOneCoversTheOther) {
  EXPECT_EQ(http::LocalApiAddresses("127.0.0.1", 80), std::vector<std::string>{"127.0.0.1:80"});
  EXPECT_EQ(http::LocalApiAddresses("0.0.0.0", 80), std::vector<std::string>{"0.0.0.0:80"});
  EXPECT_EQ(http::LocalApiAddresses("10.1.2.3", 80),
            (std::vector<std::string>{"10.1.2.3:80", "127.0.0.1:80"}));
}

}  // namespace
