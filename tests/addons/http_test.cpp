#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "addons/harness.h"
#include "addons/https_server.h"
#include "framework/addons/http/allow_list.h"
#include "framework/addons/http/http_addon.h"
#include "framework/base64.h"

namespace tovra::test {
namespace {

namespace http = addons::http;

// Many connections at once need more descriptors than a default soft limit of 1024.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(HttpAllowList, EveryAddressIsParsedAndMatchedByHost) {
  main::AppContext context = main::build_context();
  const auto& scope = context.grants->command_scopes.at(1);
  auto list = http::allow_list_from(scope.allow, scope.deny);
  ASSERT_TRUE(list) << list.error();
  // The hosts are build settings; these cases assume the committed ones.
  ASSERT_EQ(context.hosts["makerWeb"], "tovra-maps.example");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://tovra-maps.example/", true},
      {"https://tovra-maps.example/api/v1/events?x=1#f", true},
      {"https://TOVRA-MAPS.example/", true},
      {"https://www.tovra-maps.example/", true},
      {"https://tovra-maps.example:443/", true},
      {"https://api.maptiles.example/v1/tiles", true},
      {"https://a.tiles.maptiles.example/1/2/3.pbf", true},
      {"https://x.y.cdn.example/lib.js", true},
      {"https://bucket.storage.example/pack.zip", true},
      // A "*." pattern stands for sub-domains only, not the domain itself.
      {"https://tiles.maptiles.example/", false},
      {"https://cdn.example/", false},
      {"https://storage.example/", false},
      {"https://sub.api.maptiles.example/", false},
      // Look-alike hosts.
      {"https://evil-tovra-maps.example/", false},
      {"https://eviltovra-maps.example/", false},
      {"https://tovra-maps.example.evil.example/", false},
      {"https://evil.example/?https://tovra-maps.example/", false},
      // Other schemes, ports and user-info.
      {"http://tovra-maps.example/", false},
      {"wss://tovra-maps.example/", false},
      {"https://tovra-maps.example:8443/", false},
      {"https://user@tovra-maps.example/", false},
      {"https://user:secret@tovra-maps.example/", false},
      {"https://tovra-maps.example@evil.example/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::allowed(*list, c.url), c.allowed) << c.url;
}

TEST(HttpAllowList, PatternsMustBeHttpsHosts) {
  EXPECT_FALSE(http::parse_pattern(Json("http://x.example/**")));
  EXPECT_FALSE(http::parse_pattern(Json({{"url", "https://*/**"}})));
  EXPECT_FALSE(http::parse_pattern(Json({{"url", "https://x.example/api/**"}})));
  auto p = http::parse_pattern(Json({{"url", "https://*.X.example/**"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "x.example");
  EXPECT_TRUE(p->subdomains);
}

struct HttpFetch : ::testing::Test {
  AddonHarness h;
  TempDir pki_dir;
  TestPki pki = make_test_pki(pki_dir.path(), {"tovra-maps.example", "*.tovra-maps.example", "api.maptiles.example",
                                               "*.tiles.maptiles.example", "evil.example"});
  std::string big = [] {
    std::string bytes(1536 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 4093) % 251);
    return bytes;
  }();

  // What the streaming answers do, watched by the test.
  struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;               // /slow sends its second piece once the test opens it
    std::atomic<size_t> written{0};  // bytes /endless got onto the connection
    std::atomic<bool> client_gone{false};
    void let_go() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
  } stream;
  HttpsServer server{pki, [this](const HttpsRequest& r) { return answer(r); }};

  HttpsAnswer answer(const HttpsRequest& r) {
    if (r.target == "/slow") {
      HttpsAnswer a{200, {}, {}};
      a.stream = [this](const std::function<bool(std::string_view)>& write) {
        if (!write("first piece, ")) return false;
        std::unique_lock lock(stream.mutex);
        bool opened = stream.changed.wait_for(lock, std::chrono::seconds(20), [&] { return stream.open; });
        return write(opened ? "second piece" : "the head waited for the whole body");
      };
      return a;
    }
    if (r.target == "/cut") {
      HttpsAnswer a{200, {}, {}};
      a.stream = [](const std::function<bool(std::string_view)>& write) {
        write("partial");
        return false;
      };
      return a;
    }
    if (r.target == "/endless") {
      HttpsAnswer a{200, {}, {}};
      a.stream = [this](const std::function<bool(std::string_view)>& write) {
        const std::string piece(64 * 1024, 'e');
        while (stream.written < (512u << 20)) {
          if (!write(piece)) {
            stream.client_gone = true;
            return false;
          }
          stream.written += piece.size();
        }
        return true;
      };
      return a;
    }
    if (r.target == "/hello")
      return {200, {{"Content-Type", "text/plain"}, {"X-Host", r.host}}, "hello from " + r.host};
    if (r.target == "/echo")
      return {
          200,
          {{"X-Method", r.method}, {"X-Auth", r.headers.count("authorization") ? r.headers.at("authorization") : "-"}},
          r.body};
    if (r.target == "/big") return {200, {}, big};
    if (r.target == "/to-sub") return {302, {{"Location", "https://www.tovra-maps.example/hello"}}, ""};
    if (r.target == "/to-tiles") return {301, {{"Location", "https://a.tiles.maptiles.example/echo"}}, ""};
    if (r.target == "/relative") return {307, {{"Location", "/echo"}}, ""};
    if (r.target == "/see-other") return {303, {{"Location", "/echo"}}, ""};
    if (r.target == "/to-outside") return {302, {{"Location", "https://evil.example/hello"}}, ""};
    if (r.target == "/to-plain-http") return {302, {{"Location", "http://tovra-maps.example/hello"}}, ""};
    if (r.target == "/to-user-info") return {302, {{"Location", "https://me@tovra-maps.example/hello"}}, ""};
    if (r.target == "/two-hops-out") return {302, {{"Location", "https://www.tovra-maps.example/to-outside"}}, ""};
    if (r.target == "/loop") return {302, {{"Location", "/loop"}}, ""};
    return {404, {}, "not here"};
  }

  void SetUp() override {
    http::Transport transport;
    // Every host name leads to the loopback server; certificates are still checked against it.
    transport.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
    transport.ca_file = pki.ca_file.string();
    h.make([&](App& a) { http::register_http(a, h.context.grants, transport); });
  }

  Json config(const std::string& url, const std::string& method = "GET", Json extra = Json::object()) {
    Json c = {{"method", method}, {"url", url}};
    c.update(extra);
    return Json{{"clientConfig", c}};
  }

  // fetch, fetch_send and every body piece: the head, with the whole body under "body".
  Result<OrderedJson> fetch(const std::string& url, const std::string& method = "GET", Json extra = Json::object()) {
    auto rid = h.call("plugin:http|fetch", config(url, method, extra));
    if (!rid) return rid;
    auto head = h.call("plugin:http|fetch_send", {{"rid", *rid}});
    if (!head) return head;
    std::string body;
    for (;;) {
      auto chunk = h.call("plugin:http|fetch_read_body", {{"rid", (*head)["rid"]}});
      if (!chunk) return chunk;
      body += *base64_decode((*chunk)["data"].get<std::string>());
      if ((*chunk)["done"].get<bool>()) break;
    }
    (*head)["body"] = body;
    return head;
  }

  bool server_saw_host(const std::string& host) {
    for (const auto& r : server.requests())
      if (r.host == host) return true;
    return false;
  }
};

TEST_F(HttpFetch, AnswersStatusHeadersAndBody) {
  auto r = fetch("https://tovra-maps.example/hello");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["statusText"], "OK");
  EXPECT_EQ((*r)["url"], "https://tovra-maps.example/hello");
  EXPECT_EQ((*r)["body"], "hello from tovra-maps.example");
  bool typed = false;
  for (const auto& header : (*r)["headers"]) typed |= header[0] == "content-type" && header[1] == "text/plain";
  EXPECT_TRUE(typed);

  auto missing = fetch("https://tovra-maps.example/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], 404);
}

TEST_F(HttpFetch, SendsMethodHeadersAndBody) {
  auto r = fetch(
      "https://tovra-maps.example/echo", "POST",
      {{"data", base64_encode("a=1&b=2")}, {"headers", Json::array({Json::array({"Authorization", "Bearer t"})})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["body"], "a=1&b=2");
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer t");
}

TEST_F(HttpFetch, LargeBodiesArriveInPieces) {
  auto rid = h.ok("plugin:http|fetch", config("https://api.maptiles.example/big"));
  auto head = h.ok("plugin:http|fetch_send", {{"rid", rid}});
  std::string body;
  size_t pieces = 0;
  for (bool done = false; !done && pieces < 10'000; ++pieces) {
    auto r = h.call("plugin:http|fetch_read_body", {{"rid", head["rid"]}});
    ASSERT_TRUE(r) << r.error();
    auto piece = base64_decode((*r)["data"].get<std::string>());
    ASSERT_TRUE(piece);
    EXPECT_LE(piece->size(), 1u << 20);  // never more than a megabyte at once
    body += *piece;
    done = (*r)["done"].get<bool>();
  }
  EXPECT_GE(pieces, 2u);
  EXPECT_TRUE(body == big) << "a body of " << body.size() << " bytes, not " << big.size();
  // A finished body is gone.
  EXPECT_EQ(h.error("plugin:http|fetch_read_body", {{"rid", head["rid"]}}),
            "resource id " + head["rid"].dump() + " is invalid");
}

// Reads the body until it is done or fails; the error, if any, under "error".
Json read_all(AddonHarness& h, const OrderedJson& rid) {
  std::string body;
  for (int i = 0; i < 100'000; ++i) {
    auto r = h.call("plugin:http|fetch_read_body", {{"rid", rid}});
    if (!r) return Json{{"body", body}, {"error", r.error()}};
    body += *base64_decode((*r)["data"].get<std::string>());
    if ((*r)["done"].get<bool>()) return Json{{"body", body}};
  }
  return Json{{"body", body}, {"error", "never done"}};
}

TEST_F(HttpFetch, TheHeadIsAnsweredWhileTheBodyIsStillComing) {
  auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/slow"));
  // The server holds back the rest of the body until the head has reached the page.
  auto head = h.ok("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_EQ(head["status"], 200);
  stream.let_go();
  EXPECT_EQ(read_all(h, head["rid"]), (Json{{"body", "first piece, second piece"}}));
}

TEST_F(HttpFetch, ABodyCutShortFailsItsRead) {
  auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/cut"));
  auto head = h.ok("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_EQ(head["status"], 200);
  auto read = read_all(h, head["rid"]);
  ASSERT_TRUE(read.contains("error")) << read.dump();
  EXPECT_TRUE(read["error"].get<std::string>().starts_with("error decoding response body: ")) << read.dump();
  EXPECT_TRUE(std::string("partial").starts_with(read["body"].get<std::string>())) << read.dump();
  // A failed body is gone.
  EXPECT_EQ(h.error("plugin:http|fetch_read_body", {{"rid", head["rid"]}}),
            "resource id " + head["rid"].dump() + " is invalid");
}

TEST_F(HttpFetch, AnUnreadBodyHoldsTheServerBackUntilItIsCancelled) {
  auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/endless"));
  auto head = h.ok("plugin:http|fetch_send", {{"rid", rid}});
  // Nobody reads: the transfer must stall after a few megabytes, not take in the whole body.
  size_t last = 0;
  for (int steady = 0, i = 0; steady < 3 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = stream.written;
    steady = now == last && now > 0 ? steady + 1 : 0;
    last = now;
  }
  EXPECT_LT(stream.written.load(), 64u << 20) << "the transfer went on with nobody reading";
  EXPECT_FALSE(stream.client_gone);

  EXPECT_EQ(h.ok("plugin:http|fetch_cancel_body", {{"rid", head["rid"]}}), OrderedJson(nullptr));
  for (int i = 0; i < 200 && !stream.client_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stream.client_gone) << "a cancelled body kept its connection";
  EXPECT_EQ(h.error("plugin:http|fetch_read_body", {{"rid", head["rid"]}}),
            "resource id " + head["rid"].dump() + " is invalid");
}

TEST_F(HttpFetch, RedirectsInsideTheAllowListAreFollowed) {
  auto sub = fetch("https://tovra-maps.example/to-sub");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ((*sub)["url"], "https://www.tovra-maps.example/hello");
  EXPECT_EQ((*sub)["body"], "hello from www.tovra-maps.example");

  auto relative = fetch("https://tovra-maps.example/relative", "PUT", {{"data", base64_encode("kept")}});
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ((*relative)["body"], "kept");  // 307 keeps method and body

  auto see_other = fetch("https://tovra-maps.example/see-other", "POST", {{"data", base64_encode("dropped")}});
  ASSERT_TRUE(see_other) << see_other.error();
  EXPECT_EQ((*see_other)["body"], "");
  EXPECT_EQ(server.requests().back().method, "GET");

  // Credentials do not follow a request to another host.
  auto tiles = fetch("https://tovra-maps.example/to-tiles", "GET",
                     {{"headers", Json::array({Json::array({"Authorization", "Bearer secret"})})}});
  ASSERT_TRUE(tiles) << tiles.error();
  EXPECT_EQ((*tiles)["url"], "https://a.tiles.maptiles.example/echo");
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);

  auto no_follow = fetch("https://tovra-maps.example/to-sub", "GET", {{"maxRedirections", 0}});
  ASSERT_TRUE(no_follow);
  EXPECT_EQ((*no_follow)["status"], 302);
}

TEST_F(HttpFetch, EveryRedirectHopIsChecked) {
  struct Case {
    std::string start;
    std::string refused;
  } cases[] = {
      {"https://tovra-maps.example/to-outside", "https://evil.example/hello"},
      {"https://tovra-maps.example/two-hops-out", "https://evil.example/hello"},
      {"https://tovra-maps.example/to-plain-http", "http://tovra-maps.example/hello"},
      {"https://tovra-maps.example/to-user-info", "https://me@tovra-maps.example/hello"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.start);
    ASSERT_FALSE(r) << c.start;
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + c.refused);
  }
  EXPECT_FALSE(server_saw_host("evil.example"));
  // A request that failed is gone.
  auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/to-outside"));
  EXPECT_FALSE(h.call("plugin:http|fetch_send", {{"rid", rid}}));
  EXPECT_EQ(h.error("plugin:http|fetch_cancel", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");

  auto loop = fetch("https://tovra-maps.example/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "too many redirects (more than 20) for url (https://tovra-maps.example/loop)");
}

TEST_F(HttpFetch, RefusedRequestsNeverLeave) {
  EXPECT_EQ(h.error("plugin:http|fetch", config("https://evil.example/hello")),
            "url not allowed on the configured scope: https://evil.example/hello");
  EXPECT_EQ(h.error("plugin:http|fetch", config("http://tovra-maps.example/hello")),
            "url not allowed on the configured scope: http://tovra-maps.example/hello");
  auto other_window = h.call("plugin:http|fetch", config("https://tovra-maps.example/hello"), "main2");
  ASSERT_FALSE(other_window);
  EXPECT_EQ(other_window.error(), "Command plugin:http|fetch not allowed by ACL");
  EXPECT_EQ(h.error("plugin:http|fetch", config("https://tovra-maps.example/hello", "GE T")),
            "invalid HTTP method: GE T");
  EXPECT_EQ(h.error("plugin:http|fetch", {{"clientConfig",
                                           {{"url", "https://tovra-maps.example/"},
                                            {"headers", Json::array({Json::array({"X", "a\r\nB: c"})})}}}}),
            "invalid HTTP header: X");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFetch, CancelledRequestsFail) {
  auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/hello"));
  EXPECT_EQ(h.ok("plugin:http|fetch_cancel", {{"rid", rid}}), OrderedJson(nullptr));
  EXPECT_EQ(h.error("plugin:http|fetch_send", {{"rid", rid}}), "Request cancelled");
  EXPECT_EQ(h.error("plugin:http|fetch_cancel", {{"rid", 999}}), "resource id 999 is invalid");

  auto again = h.ok("plugin:http|fetch", config("https://tovra-maps.example/hello"));
  auto head = h.ok("plugin:http|fetch_send", {{"rid", again}});
  EXPECT_EQ(h.ok("plugin:http|fetch_cancel_body", {{"rid", head["rid"]}}), OrderedJson(nullptr));
  EXPECT_FALSE(h.call("plugin:http|fetch_read_body", {{"rid", head["rid"]}}));
}

TEST_F(HttpFetch, PagesCannotSetConnectionLevelHeaders) {
  // Host would send the request to another name than the allow list checked (domain fronting);
  // the others decide how the connection and the body are framed, which is the client's job.
  for (const char* name : {"Host", "host", "Connection", "Content-Length", "Transfer-Encoding", "Upgrade", "TE",
                           "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "proxy-anything", "Trailer"}) {
    auto r = h.call("plugin:http|fetch", config("https://tovra-maps.example/hello", "GET",
                                                {{"headers", Json::array({Json::array({name, "evil.example"})})}}));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("forbidden HTTP header: ") + name);
  }
  EXPECT_TRUE(server.requests().empty());
  // Ordinary headers still go.
  auto r =
      fetch("https://tovra-maps.example/echo", "GET",
            {{"headers", Json::array({Json::array({"Accept", "application/json"}), Json::array({"X-Custom", "1"})})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.requests().back().headers.at("x-custom"), "1");
  EXPECT_EQ(server.requests().back().host, "tovra-maps.example");
}

// A listener that takes connections into its backlog and never answers: the client's TLS
// handshake waits for a server greeting that never comes.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each request waiting for a head must not hold a thread: 600 of them used to take every thread
// of the blocking pool, so unpacking and every other blocking task waited for ever, and the
// requests themselves never answered.
TEST(HttpStall, StalledServersHoldNoThreadsAndAnswerInTime) {
  raise_file_limit();
  SilentListener silent;
  AddonHarness h;
  http::Transport transport;
  transport.connect_to = {"::127.0.0.1:" + std::to_string(silent.port)};
  http::Limits limits;
  limits.stall_limit = std::chrono::seconds(2);
  limits.client.max_wait = std::chrono::seconds(5);
  h.make([&](App& a) { http::register_http(a, h.context.grants, transport, limits); });
  const size_t threads_before = threads_of_this_process();
  constexpr int kRequests = 600;
  std::vector<std::shared_ptr<std::promise<Result<OrderedJson>>>> promises;
  std::vector<std::future<Result<OrderedJson>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto rid = h.ok("plugin:http|fetch", {{"clientConfig", {{"url", "https://tovra-maps.example/never"}}}});
    auto p = std::make_shared<std::promise<Result<OrderedJson>>>();
    answers.push_back(p->get_future());
    h.app->invoke("plugin:http|fetch_send", Json{{"rid", rid}},
                  InvokeSource{InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                  [p](Result<OrderedJson> r) { p->set_value(std::move(r)); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(threads_of_this_process(), threads_before + 16) << "requests waiting for a head hold threads";
  auto ran = std::make_shared<std::promise<void>>();
  auto probe = ran->get_future();
  ASSERT_TRUE(h.app->runtime().try_spawn_blocking([ran] { ran->set_value(); }));
  EXPECT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a blocking task waited behind requests to a silent server";
  // Every request answers: a few at a time go to the host, each fails after the stall limit, and
  // the others fail once they have waited their longest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int answered = 0, stalled = 0, waited = 0;
  for (auto& a : answers) {
    if (a.wait_until(deadline) != std::future_status::ready) break;
    auto r = a.get();
    ++answered;
    ASSERT_FALSE(r);
    const std::string prefix = "error sending request for url (https://tovra-maps.example/never): ";
    if (r.error() == prefix + "no data received for 2 seconds")
      ++stalled;
    else if (r.error() == prefix + "too many requests are waiting")
      ++waited;
    else
      ADD_FAILURE() << r.error();
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_GT(stalled, 0);
  EXPECT_GT(waited, 0);
}

// A host that never answers holds up no other: requests to it take a few places on the wire at
// most, and a request to a healthy host is answered at once.
TEST(HttpStall, ASilentHostHoldsUpNoOther) {
  raise_file_limit();
  SilentListener silent;
  TempDir pki_dir;
  auto pki = make_test_pki(pki_dir.path(), {"api.maptiles.example"});
  HttpsServer healthy(pki, [](const HttpsRequest&) { return HttpsAnswer{200, {}, "fine"}; });
  AddonHarness h;
  http::Transport transport;
  transport.connect_to = {"tovra-maps.example:443:127.0.0.1:" + std::to_string(silent.port),
                          "api.maptiles.example:443:127.0.0.1:" + std::to_string(healthy.port())};
  transport.ca_file = pki.ca_file.string();
  h.make([&](App& a) { http::register_http(a, h.context.grants, transport); });
  for (int i = 0; i < 300; ++i) {
    auto rid = h.ok("plugin:http|fetch", {{"clientConfig", {{"url", "https://tovra-maps.example/never"}}}});
    h.app->invoke("plugin:http|fetch_send", Json{{"rid", rid}},
                  InvokeSource{InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                  [](Result<OrderedJson>) {});
  }
  auto rid = h.ok("plugin:http|fetch", {{"clientConfig", {{"url", "https://api.maptiles.example/x"}}}});
  auto answer = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto head = answer->get_future();
  h.app->invoke("plugin:http|fetch_send", Json{{"rid", rid}},
                InvokeSource{InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                [answer](Result<OrderedJson> r) { answer->set_value(std::move(r)); });
  ASSERT_EQ(head.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the healthy host waited behind the silent one";
  auto r = head.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
}

// Fifty bodies that nobody reads hold at most the client's cap of unread bytes between them; each
// is still read to its end afterwards.
TEST_F(HttpFetch, UnreadBodiesAreCappedAcrossAllRequests) {
  std::vector<OrderedJson> bodies;
  for (int i = 0; i < 50; ++i) {
    auto rid = h.ok("plugin:http|fetch", config("https://tovra-maps.example/big"));
    bodies.push_back(h.ok("plugin:http|fetch_send", {{"rid", rid}})["rid"]);
  }
  auto client = h.app->states().get<tovra::http::Client>();
  ASSERT_TRUE(client);
  const tovra::http::ClientLimits limits;
  // Wait until the transfers have taken in all they may.
  size_t held = 0;
  for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = client->unread_bytes();
    steady = now == held ? steady + 1 : 0;
    held = now;
  }
  EXPECT_GT(held, limits.unread_total / 2) << "the bodies did not arrive";
  EXPECT_LE(held, limits.unread_total + 50 * (64u << 10));
  for (const auto& rid : bodies) EXPECT_TRUE(read_all(h, rid) == Json({{"body", big}}));
  EXPECT_EQ(client->unread_bytes(), 0u);
}

// Without the test's certificate authority the server is not trusted: TLS checking stays on.
TEST(HttpTls, AnUntrustedCertificateFailsTheRequest) {
  AddonHarness h;
  TempDir dir;
  auto pki = make_test_pki(dir.path(), {"tovra-maps.example"});
  HttpsServer server(pki, [](const HttpsRequest&) { return HttpsAnswer{200, {}, "secret"}; });
  http::Transport transport;
  transport.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
  h.make([&](App& a) { http::register_http(a, h.context.grants, transport); });
  auto rid = h.ok("plugin:http|fetch", {{"clientConfig", {{"url", "https://tovra-maps.example/"}}}});
  auto error = h.error("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_TRUE(error.starts_with("error sending request for url (https://tovra-maps.example/): ")) << error;
}

}  // namespace
}  // namespace tovra::test
