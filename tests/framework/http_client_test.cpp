#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/http_client.h"
#include "support/http_server.h"

using namespace std::chrono_literals;
using tovra::test::HttpConnection;
using tovra::test::HttpRequest;
using tovra::test::HttpServer;

namespace {

HttpServer make_server(std::atomic<bool>& stop) {
  return HttpServer([&stop](const HttpRequest& req, HttpConnection& c) {
    if (req.target == "/ok") return c.respond(200, "hello");
    if (req.target == "/redirect") return c.respond(302, "", {{"Location", "/ok"}});
    if (req.target == "/loop") return c.respond(302, "", {{"Location", "/loop"}});
    if (req.target == "/to-file") return c.respond(302, "", {{"Location", "file:///etc/passwd"}});
    if (req.target == "/chunked") {
      c.send_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
      return;
    }
    if (req.target == "/no-length") {
      c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close");
      return;
    }
    if (req.target == "/silent") {
      while (!stop) std::this_thread::sleep_for(20ms);
      return;
    }
    if (req.target == "/head-only") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
      return c.close();
    }
    if (req.target == "/truncated") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly a part");
      return c.close();
    }
    c.respond(404, "missing");
  });
}

TEST(HttpClient, FetchesFollowsRedirectsAndReadsEveryBodyForm) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/ok", 200, "hello"},        {"/redirect", 200, "hello"}, {"/chunked", 200, "hello world"},
      {"/no-length", 200, "until close"}, {"/nothing", 404, "missing"},
  };
  for (const auto& c : cases) {
    auto r = tovra::http::fetch({.url = server.url(c.path)});
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  auto head = tovra::http::fetch({.method = "HEAD", .url = server.url("/ok")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(server.requests().back().method, "HEAD");
  stop = true;
}

TEST(HttpClient, RefusesOtherSchemesRedirectLoopsAndTruncatedBodies) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x", "no-scheme"}) {
    auto r = tovra::http::fetch({.url = url});
    EXPECT_FALSE(r) << url;
  }
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/to-file")}));
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/loop")}));
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/truncated")}));
  stop = true;
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  auto start = std::chrono::steady_clock::now();
  auto r = tovra::http::fetch({.url = server.url("/silent"), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // it does not hang
  stop = true;
}

TEST(HttpClient, StreamStopsOnRequestAndOnCancel) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  tovra::http::StreamCallbacks refuse;
  refuse.on_response = [](long status, auto) { return status == 200; };
  refuse.on_data = [](const char*, size_t) { return true; };
  auto refused = tovra::http::fetch_stream({.url = server.url("/nothing")}, refuse);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->end, tovra::http::StreamEnd::StoppedByCallback);
  EXPECT_EQ(refused->status, 404);

  // A body that breaks off before its first byte still reports the answer's head first.
  long seen_status = 0;
  tovra::http::StreamCallbacks head_only;
  head_only.on_response = [&](long status, auto) {
    seen_status = status;
    return true;
  };
  EXPECT_FALSE(tovra::http::fetch_stream({.url = server.url("/head-only")}, head_only));
  EXPECT_EQ(seen_status, 200);

  tovra::http::StreamCallbacks cancel;
  auto token = std::make_shared<tovra::CancelToken>();
  token->cancel();
  cancel.cancel = token;
  auto cancelled = tovra::http::fetch_stream({.url = server.url("/silent")}, cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->end, tovra::http::StreamEnd::Cancelled);
  stop = true;
}

}  // namespace
