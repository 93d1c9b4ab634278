/*
 * Runs three ways of making HTTP requests against a local server whose answer depends on the
 * requested path: a fetch that returns the whole answer, a stream that reports through callbacks,
 * and a Client whose transfers are read piece by piece. Each test creates a stop flag before its
 * server and sets it as its last step, which releases handlers that wait or send without end. For
 * the Client, start hands the head to a promise; once that is ready, the body is pulled with
 * read_piece or read_to_end until it is done or fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework/cancel.h"

#include "framework/http_client.h"
#include "support/http_server.h"

using namespace std::chrono_literals;
using tovra::test::HttpConnection;
using tovra::test::HttpRequest;
using tovra::test::HttpServer;

namespace {

// The handler keeps a reference to the flag, so the flag has to outlive the server; the tests
// declare it first for that reason. A path with no branch of its own, such as /nothing, gets the
// 404 at the end.
HttpServer make_server(std::atomic<bool>& stop) {
  return HttpServer([&stop](const HttpRequest& req, HttpConnection& c) {
    if (req.target == "/ok") return c.respond(200, "hello");
    if (req.target == "/redirect") return c.respond(302, "", {{"Location", "/ok"}});
    if (req.target == "/loop") return c.respond(302, "", {{"Location", "/loop"}});
    if (req.target == "/to-file") return c.respond(302, "", {{"Location", "file:///etc/passwd"}});
    // Two chunks of 5 and 6 bytes and the closing empty one. The space belongs to the second chunk
    // (1 + 5 = 6), so a correct reader joins them to "hello world".
    if (req.target == "/chunked") {
      c.send_raw(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n "
          "world\r\n0\r\n\r\n");
      return;
    }
    // With neither a length nor chunked coding, the close of the connection is what marks the end
    // of the body.
    if (req.target == "/no-length") {
      c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close");
      return;
    }
    // Takes the request and sends nothing, not even a status line, until the test raises the flag.
    if (req.target == "/silent") {
      while (!stop) std::this_thread::sleep_for(20ms);
      return;
    }
    // The head is complete and promises 100 bytes, but the connection closes before the first of
    // them.
    if (req.target == "/head-only") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
      return c.close();
    }
    if (req.target == "/endless") {
      c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string piece(64 * 1024, 'e');
      // The loop ends on the flag or on a failed send, so a client that has gone away can end it
      // before the test does.
      while (!stop && c.send_raw(piece)) {
      }
      return;
    }
    // Promises 100 bytes and delivers 11, so the end of the connection cannot pass for the end of
    // the body.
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
      {"/ok", 200, "hello"},
      {"/redirect", 200, "hello"},
      {"/chunked", 200, "hello world"},
      {"/no-length", 200, "until close"},
      {"/nothing", 404, "missing"},
  };
  // A 404 counts as a successful fetch: the result holds its status and body, and errors are kept
  // for exchanges that did not complete.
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
  // The server's own record shows that the method went out as given and was not turned into a GET.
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
  // The first address is plain http, so the refusal has to come while the Location header is
  // followed: the scheme rule covers redirect targets too.
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/to-file")}));
  // Each answer points back to the same path, so without a bound on redirects this call would not
  // return.
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/loop")}));
  // A body shorter than its declared length is an error, not a short success.
  EXPECT_FALSE(tovra::http::fetch({.url = server.url("/truncated")}));
  stop = true;
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  auto start = std::chrono::steady_clock::now();
  // No byte of an answer arrives, so the 300 ms have to cover the wait for the head as well as the
  // body.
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
  // Returning false for the 404 ends the stream. That is a result with StoppedByCallback and the
  // status filled in, not an error, as the checks below require.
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
  // The call as a whole fails because the promised 100 bytes are missing, yet on_response has
  // already run with status 200.
  EXPECT_FALSE(tovra::http::fetch_stream({.url = server.url("/head-only")}, head_only));
  EXPECT_EQ(seen_status, 200);

  tovra::http::StreamCallbacks cancel;
  auto token = std::make_shared<tovra::CancelToken>();
  // Cancelled before the stream starts, so the token's state must be noticed even when no cancel
  // happens during the transfer. The silent path makes sure that no answer can end the call first.
  token->cancel();
  cancel.cancel = token;
  auto cancelled = tovra::http::fetch_stream({.url = server.url("/silent")}, cancel);
  ASSERT_TRUE(cancelled);
  // Cancelling is reported as a way of ending, so the outcome itself is a success.
  EXPECT_EQ(cancelled->end, tovra::http::StreamEnd::Cancelled);
  stop = true;
}

TEST(HttpClient, FetchCapsTheBody) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  // The cap is 1 << 20 = 1048576 bytes, the number in the error text. Sixteen pieces of 64 KiB
  // reach it exactly, and what follows breaks it.
  auto r = tovra::http::fetch({.url = server.url("/endless"), .max_body = 1u << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "error sending request for url (" + server.url("/endless") + "): the answer is longer than 1048576 bytes");
  // The cap is inclusive: "hello" has 5 bytes and passes a limit of 5.
  auto fits = tovra::http::fetch({.url = server.url("/ok"), .max_body = 5});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body, "hello");
  stop = true;
}

// What a Client's transfer handed over: the head first, then the whole body or its error.
struct Received {
  // Can be set once only; a second head for the same transfer would make set_value throw.
  std::promise<tovra::Result<tovra::http::Head>> head;
  std::shared_ptr<tovra::http::Client::Transfer> transfer;
};

// The callback shares ownership of the Received, so it stays valid for a head that arrives late.
// The check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<Received> start(tovra::http::Client& client, tovra::http::Request request) {
  auto r = std::make_shared<Received>();
  auto started = client.start(std::move(request), [r](tovra::Result<tovra::http::Head> head, const auto& t) {
    // Stored before the promise is set: a test that wakes from the future uses the transfer at
    // once, and set_value makes this earlier write visible to its thread.
    r->transfer = t;
    r->head.set_value(std::move(head));
  });
  EXPECT_TRUE(started) << started.error();
  return r;
}

// Turns the callback form of read into a blocking call: the callback fills a promise and the
// caller waits on its future. After 30 seconds without a piece it returns an error, so a lost
// callback shows as a failure and not as a hang.
tovra::Result<tovra::http::BodyPiece> read_piece(tovra::http::Client::Transfer& t, size_t max) {
  std::promise<tovra::Result<tovra::http::BodyPiece>> p;
  auto f = p.get_future();
  t.read(max, [&p](tovra::Result<tovra::http::BodyPiece> piece) { p.set_value(std::move(piece)); });
  if (f.wait_for(30s) != std::future_status::ready) return tovra::fail("no piece came");
  return f.get();
}

tovra::Result<std::string> read_to_end(tovra::http::Client::Transfer& t) {
  std::string body;
  for (;;) {
    auto piece = read_piece(t, 4096);
    if (!piece) return tovra::fail(piece.error());
    // Added before done is looked at, because the last piece may carry bytes too. An error at a
    // later piece discards what was gathered so far.
    body += piece->data;
    if (piece->done) return body;
  }
}

TEST(HttpClientTransfers, HeadsAndBodiesOfEveryForm) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  tovra::http::Client client;
  struct Case {
    std::string path;
    bool follow;
    long status;
    std::string body;
  } cases[] = {
      {"/ok", true, 200, "hello"},
      {"/redirect", true, 200, "hello"},
      {"/redirect", false, 302, ""},
      {"/chunked", true, 200, "hello world"},
      {"/no-length", true, 200, "until close"},
      {"/nothing", true, 404, "missing"},
  };
  for (const auto& c : cases) {
    // The same /redirect path appears twice in the table: followed it ends at the 200 of /ok, not
    // followed the 302 itself is the answer, with an empty body.
    auto r = start(client, {.url = server.url(c.path), .follow_redirects = c.follow});
    auto head = r->head.get_future().get();
    ASSERT_TRUE(head) << c.path << ": " << head.error();
    EXPECT_EQ(head->status, c.status) << c.path;
    auto body = read_to_end(*r->transfer);
    ASSERT_TRUE(body) << c.path << ": " << body.error();
    EXPECT_EQ(*body, c.body) << c.path;
  }
  auto broken = start(client, {.url = server.url("/truncated")});
  // The head of the broken answer arrives as a success; the missing bytes show up only while the
  // body is read.
  ASSERT_TRUE(broken->head.get_future().get());
  auto rest = read_to_end(*broken->transfer);
  EXPECT_FALSE(rest);
  // An unsupported scheme is refused by start itself. The https_only case below differs: start
  // accepts the request, and the refusal arrives as the error in place of the head.
  auto refused = client.start({.url = "ftp://127.0.0.1/x"}, [](auto, const auto&) {});
  EXPECT_FALSE(refused);
  auto plain = start(client, {.url = server.url("/ok"), .https_only = true});
  EXPECT_FALSE(plain->head.get_future().get());
  // Bodies read to the end and the broken one alike must have left the count of unread bytes.
  EXPECT_EQ(client.unread_bytes(), 0u);
  stop = true;
}

// A reader that falls behind pauses its transfer: the client holds about the cap, the server is
// held back, and every byte still arrives in order once the reader catches up.
TEST(HttpClientTransfers, ASlowReaderHoldsTheServerBack) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  tovra::http::ClientLimits limits;
  // 256 << 10 is 262144 bytes, far less than the server is ready to send.
  limits.unread_per_transfer = 256 << 10;
  tovra::http::Client client(limits);
  auto r = start(client, {.url = server.url("/endless")});
  ASSERT_TRUE(r->head.get_future().get());
  size_t held = 0;
  // Waits for the buffered amount to settle: five samples in a row, 100 ms apart, must equal the
  // one before, and a changed sample sets the count back to 0. The bound of 100 samples ends the
  // wait after about ten seconds.
  for (int steady = 0, i = 0; steady < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    steady = client.unread_bytes() == held ? steady + 1 : 0;
    held = client.unread_bytes();
  }
  // The transfer may pass the cap by up to 64 KiB before it pauses, so the settled amount has to
  // lie between 262144 and 327680 bytes.
  EXPECT_GE(held, limits.unread_per_transfer);
  EXPECT_LE(held, limits.unread_per_transfer + (64u << 10));
  size_t total = 0;
  // 8 MiB is 32 times the cap, so this total can be reached only if the paused transfer resumes as
  // its bytes are read.
  while (total < (8u << 20)) {
    auto piece = read_piece(*r->transfer, 1 << 20);
    ASSERT_TRUE(piece) << piece.error();
    ASSERT_EQ(piece->data.find_first_not_of('e'), std::string::npos);
    total += piece->data.size();
  }
  r->transfer->cancel();
  // A read after the cancel gets the error, even if bytes were still buffered.
  auto after = read_piece(*r->transfer, 1 << 20);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the transfer was stopped");
  // The client may let go of a cancelled transfer a little later, so the count is polled for about
  // two seconds before it is checked.
  for (int i = 0; i < 100 && client.transfers() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_EQ(client.unread_bytes(), 0u);
  stop = true;
}

TEST(HttpClientTransfers, StallsCancelsLimitsAndStop) {
  std::atomic<bool> stop{false};
  auto server = make_server(stop);
  tovra::http::ClientLimits limits;
  // Two running and two waiting make four places, which the four silent requests below fill
  // exactly.
  limits.max_running = 2;
  limits.max_waiting = 2;
  tovra::http::Client client(limits);
  // Silent servers fail after the stall limit; two run, two wait, a fifth is refused.
  std::vector<std::shared_ptr<Received>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(start(client, {.url = server.url("/silent"), .stall_limit = 1s}));
  // The refusal is the return value of start, so the caller learns of it without waiting for a
  // callback.
  auto refused = client.start({.url = server.url("/silent")}, [](auto, const auto&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "error sending request for url (" + server.url("/silent") + "): too many requests are waiting");
  for (auto& r : silent) {
    auto head = r->head.get_future().get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(),
              "error sending request for url (" + server.url("/silent") + "): no data received for 1 seconds");
  }
  // A cancelled transfer and one of a cancelled task end at once.
  auto cancelled = start(client, {.url = server.url("/silent")});
  // Leaves the first request time to get under way. Despite its variable's name it is not
  // cancelled here: its future is kept until client.stop() ends it.
  std::this_thread::sleep_for(100ms);
  auto head_future = cancelled->head.get_future();
  auto again = client.start({.url = server.url("/silent")}, [](auto, const auto&) {});
  ASSERT_TRUE(again);
  (*again)->cancel();
  auto token = std::make_shared<tovra::CancelToken>();
  std::shared_ptr<Received> of_task;
  {
    // The request takes no token argument; start picks up the one the scope sets. The cancel comes
    // after the scope has closed and still has to reach the transfer, so the link is made at the
    // start.
    tovra::CancelToken::Scope scope(token);
    of_task = start(client, {.url = server.url("/silent")});
  }
  token->cancel();
  auto task_head = of_task->head.get_future().get();
  ASSERT_FALSE(task_head);
  EXPECT_EQ(task_head.error(),
            "error sending request for url (" + server.url("/silent") + "): the transfer was stopped");
  // Stopping the client ends what is left.
  client.stop();
  // The error text differs from that of a cancel, so a caller can tell a shutdown from a stopped
  // transfer.
  auto last = head_future.get();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(),
            "error sending request for url (" + server.url("/silent") + "): the application is shutting down");
  // A stopped client refuses new work, even for a path that would answer at once.
  EXPECT_FALSE(client.start({.url = server.url("/ok")}, [](auto, const auto&) {}));
  stop = true;
}

}  // namespace
