// The HTTP client's limits for long transfers: the stall limit, the connect time-out's partner
// keep-alive aside, and the task's cancellation token.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "framework/cancel.h"
#include "framework/http_client.h"
#include "support/http_server.h"

using namespace std::chrono_literals;

namespace {

// Sends the head and `body_bytes` of a longer body, then nothing until released.
struct StallingServer {
  // The handler uses released through this, so the promise and its future have to be built before
  // the server. Members are initialised in the order they are declared, which is why server comes
  // last.
  explicit StallingServer(size_t body_bytes)
      : server([this, body_bytes](const tovra::test::HttpRequest&, tovra::test::HttpConnection& c) {
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
          c.send_raw(head + std::string(body_bytes, 'x'));
          // Holds the connection open and silent, so the client sees a stall and not a closed
          // connection. The 60 second bound ends the handler even if nobody releases it.
          released.wait_for(60s);
          c.close();
        }) {}
  ~StallingServer() {
    // The release comes before the stop, so a handler still waiting can return at once and does
    // not keep the server for the rest of its 60 seconds.
    release.set_value();
    server.stop();
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tovra::test::HttpServer server;
};

TEST(TransferLimits, NoByteForTheStallLimitFailsTheTransferWhereverItStalls) {
  // A body of 0 stalls right after the head, and one of 5000 stalls partway through the promised
  // 1000000 bytes.
  for (size_t body : {size_t(0), size_t(5000)}) {
    StallingServer stalling(body);
    tovra::http::Request request;
    request.url = stalling.server.url("/big");
    request.stall_limit = 1500ms;
    bool head = false;
    size_t received = 0;
    tovra::http::StreamCallbacks callbacks;
    // The assignment is intended: it records whether the status was 200 and returns the same value
    // as the callback's answer.
    callbacks.on_response = [&](long status, std::optional<std::uint64_t>) { return head = status == 200; };
    callbacks.on_data = [&](const char*, size_t n) {
      received += n;
      return true;
    };
    auto started = std::chrono::steady_clock::now();
    auto outcome = tovra::http::fetch_stream(request, callbacks);
    ASSERT_FALSE(outcome) << "body " << body;
    // The message gives whole seconds with the remainder dropped, so a limit of 1500ms reads as 1.
    // The time check below shows that the full 1500ms was still waited.
    EXPECT_EQ(outcome.error(), "error sending request for url (" + request.url + "): no data received for 1 seconds");
    EXPECT_TRUE(head) << "the caller learnt the answer's head first";
    EXPECT_EQ(received, body);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  }
}

TEST(TransferLimits, ASlowButSteadyBodyIsNotAStall) {
  tovra::test::HttpServer server([](const tovra::test::HttpRequest&, tovra::test::HttpConnection& c) {
    c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    // Six gaps of 400ms make 2.4 seconds, more than the 1 second limit in total, yet no single gap
    // reaches it. The limit must therefore start afresh with each byte that arrives.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(400ms);
      c.send_raw("y");
    }
  });
  tovra::http::Request request;
  request.url = server.url("/slow");
  request.stall_limit = 1s;
  auto response = tovra::http::fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "yyyyyy");
}

TEST(TransferLimits, TheTasksTokenStopsTheTransferWithAnError) {
  // Declared before the thread, so the server is still up while the transfer runs and is torn down
  // only after the join.
  StallingServer stalling(1000);
  auto token = std::make_shared<tovra::CancelToken>();
  std::promise<tovra::Result<tovra::http::StreamOutcome>> result;
  std::promise<void> head;
  std::thread transfer([&] {
    // The request is never given the token. The scope makes it this thread's current one, and
    // fetch_stream has to find it there.
    tovra::CancelToken::Scope scope(token);
    tovra::http::Request request;
    request.url = stalling.server.url("/big");
    tovra::http::StreamCallbacks callbacks;
    callbacks.on_response = [&](long, std::optional<std::uint64_t>) {
      head.set_value();
      return true;
    };
    callbacks.on_data = [](const char*, size_t) { return true; };
    result.set_value(tovra::http::fetch_stream(request, callbacks));
  });
  // Waiting for the head ensures that the cancel hits a transfer already under way, not one that
  // has yet to start.
  head.get_future().wait();
  token->cancel();
  auto outcome = result.get_future().get();
  transfer.join();
  ASSERT_FALSE(outcome) << "a stopped transfer is a failure, never a complete body";
  EXPECT_NE(outcome.error().find("the transfer was stopped"), std::string::npos) << outcome.error();
}

}  // namespace
