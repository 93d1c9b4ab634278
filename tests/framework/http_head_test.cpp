// The response head reaches a stream's caller as soon as it arrives, before any body byte.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/http_client.h"
#include "support/http_server.h"

namespace tovra::test {
namespace {

using namespace std::chrono_literals;

// The server's handler and the stream's callbacks wait on each other through atomics: the handler
// holds the body back until on_response has set head_seen. A client that delivered the head
// together with the body would leave seen_before_body false.
TEST(HttpHead, TheFinalHeadComesBeforeTheBodyAndOnlyOnce) {
  std::atomic<bool> head_seen{false};
  std::atomic<bool> seen_before_body{false};
  HttpServer server([&](const HttpRequest& r, HttpConnection& c) {
    if (r.target == "/moved") return c.respond(301, "moved", {{"Location", "/slow"}});
    // An interim answer, then the head; the body waits for the caller to have seen the head.
    c.send_raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    // Gives up after 1000 waits of 10 ms, about ten seconds, so a late head fails the test instead
    // of blocking it.
    for (int i = 0; i < 1000 && !head_seen; ++i) std::this_thread::sleep_for(10ms);
    seen_before_body = head_seen.load();
    c.send_raw("body");
  });
  for (const char* path : {"/slow", "/moved"}) {
    SCOPED_TRACE(path);
    // Both paths share the server and its flags, so a value left from the first would let the
    // second pass unproved.
    head_seen = false;
    seen_before_body = false;
    std::vector<long> statuses;
    std::string body;
    http::StreamCallbacks callbacks;
    callbacks.on_response = [&](long status, std::optional<std::uint64_t> length) {
      statuses.push_back(status);
      // The length must be that of the final answer, the 4 bytes of "body", and not that of the
      // redirect's own body, "moved".
      EXPECT_EQ(length, 4u);
      head_seen = true;
      return true;
    };
    callbacks.on_data = [&](const char* data, size_t size) {
      body.append(data, size);
      return true;
    };
    http::Request request;
    request.url = server.url(path);
    auto outcome = http::fetch_stream(request, callbacks);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->end, http::StreamEnd::Complete);
    // One entry proves that neither the interim 100 nor the 301 was passed to the callback.
    EXPECT_EQ(statuses, std::vector<long>{200});
    EXPECT_TRUE(seen_before_body);
    EXPECT_EQ(body, "body");
  }
}

TEST(HttpHead, RefusingTheHeadStopsBeforeTheBody) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(404, "not this"); });
  bool data_seen = false;
  http::StreamCallbacks callbacks;
  callbacks.on_response = [](long status, std::optional<std::uint64_t>) { return status == 200; };
  callbacks.on_data = [&](const char*, size_t) {
    data_seen = true;
    return true;
  };
  http::Request request;
  request.url = server.url("/x");
  auto outcome = http::fetch_stream(request, callbacks);
  ASSERT_TRUE(outcome) << outcome.error();
  // A refusal by the callback is a normal outcome that still carries the status; the 404's body
  // must not reach on_data.
  EXPECT_EQ(outcome->end, http::StreamEnd::StoppedByCallback);
  EXPECT_EQ(outcome->status, 404);
  EXPECT_FALSE(data_seen);
}

}  // namespace
}  // namespace tovra::test
