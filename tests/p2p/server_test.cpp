// The peer server through its commands, with real peers on loopback: start, restart, stop and
// status; the byte-exact HTTP answers; how a request is routed and bounded.
#include <utility>

#include <netinet/in.h>

#include <future>

#include <boost/asio/post.hpp>

#include "p2p/local_addresses.h"
#include "p2p/peer_io.h"
#include "p2p_harness.h"

namespace tovra::test {
namespace {

// A port that is taken while the object lives.
class HeldPort {
 public:
  HeldPort() : acceptor_(io_, tcp::endpoint(tcp::v4(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";

TEST(PeerServer, StartsOnAPortOfTheSystemsChoiceAndReportsItEverywhere) {
  P2PApp p2p;
  auto answer =
      p2p.ok("start_p2p_server", {{"options", {{"deviceId", "dev-1"}, {"deviceName", "Laptop"}, {"port", nullptr}}}});
  auto keys = std::vector<std::string>();
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "port", "addresses", "error"}));
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["error"], nullptr);
  auto port = answer["port"].get<std::uint16_t>();
  EXPECT_NE(port, 0);

  auto status = p2p.ok("is_p2p_server_running");
  EXPECT_EQ(status.dump(),
            OrderedJson({{"running", true}, {"port", port}, {"addresses", p2p::get_local_addresses()}}).dump());
  EXPECT_EQ(p2p.ok("get_p2p_local_addresses").dump(), Json({{"addresses", p2p::get_local_addresses()}}).dump());

  auto info = http_exchange(port, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string body = R"({"addresses":)" + Json(p2p::get_local_addresses()).dump() +
                     R"(,"deviceId":"dev-1","deviceName":"Laptop","familyGroupId":"","port":)" + std::to_string(port) +
                     R"(,"protocol":"tovramaps-p2p-v1"})";
  EXPECT_EQ(info, ok_answer(body));
}

TEST(PeerServer, StopAndStatus) {
  P2PApp p2p;
  auto fresh = p2p.ok("is_p2p_server_running");
  EXPECT_EQ(fresh.dump(), R"({"running":false,"port":null,"addresses":null})");
  EXPECT_EQ(p2p.ok("stop_p2p_server"), nullptr);  // stop while stopped
  auto port = p2p.start_server();
  EXPECT_EQ(p2p.ok("stop_p2p_server"), nullptr);
  EXPECT_EQ(p2p.ok("is_p2p_server_running").dump(), R"({"running":false,"port":null,"addresses":null})");
  EXPECT_FALSE(accepts_connections(port));
}

TEST(PeerServer, RestartOnTheSamePortAndMoveToAnother) {
  P2PApp p2p;
  auto first = p2p.start_server();
  auto again = p2p.start_server("device-abc", {{"port", first}});
  EXPECT_EQ(again, first);  // the old listener was closed before the new bind
  std::uint16_t other = 0;
  {
    // A free port: bind one, note it and let it go.
    HeldPort probe;
    other = probe.port();
  }
  auto moved = p2p.start_server("device-abc", {{"port", other}});
  EXPECT_EQ(moved, other);
  EXPECT_FALSE(accepts_connections(first));
  EXPECT_TRUE(http_exchange(other, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// A stop or restart holds the state's lock, which a connection may be waiting for on the one
// thread that serves connections: neither may wait for that thread.
TEST(PeerServer, StopAndRestartDoNotWaitForTheConnectionThread) {
  P2PApp p2p;
  auto port = p2p.start_server();
  std::promise<void> busy, release;
  asio::post(p2p.state().connections()->io(), [&busy, done = release.get_future()] {
    busy.set_value();
    done.wait();
  });
  busy.get_future().wait();

  EXPECT_EQ(p2p.ok("stop_p2p_server"), nullptr);
  EXPECT_FALSE(accepts_connections(port)) << "the port still listens after the stop";
  EXPECT_EQ(p2p.start_server("device-abc", {{"port", port}}), port);
  release.set_value();
  EXPECT_EQ(http_exchange(port, "GET /health HTTP/1.1\r\n\r\n"),
            ok_answer(R"({"status":"ok","deviceId":"device-abc"})"));
}

TEST(PeerServer, AFailedRestartLeavesNoPortRecorded) {
  P2PApp p2p;
  auto running = p2p.start_server();
  HeldPort taken;
  auto answer =
      p2p.ok("start_p2p_server", {{"options", {{"deviceId", "new-id"}, {"deviceName", "n"}, {"port", taken.port()}}}});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["port"], 0);
  EXPECT_EQ(answer["addresses"], OrderedJson::array());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Failed to bind: ")) << answer.dump();
  // The old server was stopped for the restart; nothing may claim it still runs.
  EXPECT_EQ(p2p.ok("is_p2p_server_running")["running"], false);
  EXPECT_FALSE(accepts_connections(running));
  EXPECT_EQ(p2p.err("get_p2p_qr_pairing_data", {{"options", {{"sessionKey", "k"}}}}), "Server is not running");
  // The identity was taken all the same.
  EXPECT_EQ(p2p.state().inner.lock()->device_id, "new-id");
}

TEST(PeerServer, ArgumentErrorsLeaveTheStateAlone) {
  P2PApp p2p;
  EXPECT_EQ(p2p.err("start_p2p_server", {{"options", {{"deviceId", "x"}}}}),
            "invalid args `options` for command `start_p2p_server`: missing field `deviceName`");
  EXPECT_EQ(
      p2p.err("start_p2p_server"),
      "invalid args `options` for command `start_p2p_server`: command start_p2p_server missing required key options");
  EXPECT_EQ(p2p.state().inner.lock()->device_id, "");
  EXPECT_EQ(p2p.ok("is_p2p_server_running")["running"], false);
}

TEST(PeerServer, HttpAnswersByteForByte) {
  P2PApp p2p;
  p2p.state().limits.lock()->request_timeout = std::chrono::milliseconds(1000);
  auto port = p2p.start_server("dev-\"q\"");
  EXPECT_EQ(http_exchange(port, "GET /health HTTP/1.1\r\nHost: peer\r\n\r\n"),
            ok_answer(R"({"status":"ok","deviceId":"dev-\"q\""})"));
  struct Case {
    const char* request;
    std::string_view answer;  // empty: closed without an answer
  };
  const Case cases[] = {
      {"get /health HTTP/1.1\r\n\r\n", kNotFound},
      {"HEAD /health HTTP/1.1\r\n\r\n", kNotFound},
      {"POST /info HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kNotFound},
      {"GET /info?x=1 HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /health/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET / HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /transfer HTTP/1.1\r\n\r\n", kNotFound},  // no upgrade
      {"GET\r\n\r\n", std::string_view()},
      {"\r\n\r\n", std::string_view()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_exchange(port, c.request), c.answer) << c.request;
  }
  EXPECT_EQ(kNotFound.size(), 54u);
}

TEST(PeerServer, TransferRouteIsDecidedOnTheWholeRequestLine) {
  P2PApp p2p;
  auto port = p2p.start_server();
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  // "/transfer" elsewhere in the request does not make another path a transfer.
  EXPECT_EQ(http_exchange(port, "GET /other HTTP/1.1\r\nHost: x\r\nReferer: http://x/transfer\r\n" + upgrade),
            kNotFound);
  EXPECT_EQ(http_exchange(port, "GET /transfers HTTP/1.1\r\nHost: x\r\n" + upgrade), kNotFound);

  // The Upgrade header arriving after a pause still makes a transfer: the head is read whole.
  RawPeer slow(port);
  slow.send("GET /transfer HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  slow.send(upgrade);
  char buf[256];
  auto n = ::recv(slow.socket().native_handle(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
}

TEST(PeerServer, ARequestHeadIsBoundedInTimeAndSize) {
  P2PApp p2p;
  p2p.state().limits.lock()->request_timeout = std::chrono::milliseconds(300);
  auto port = p2p.start_server();
  RawPeer silent(port);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.until_closed().value_or("<left open>"), "");  // closed by the server, no answer
  EXPECT_LT(std::chrono::steady_clock::now() - before, kPeerWait);

  RawPeer trickle(port);
  trickle.send("GET /health HTTP/1.1\r\n");
  EXPECT_EQ(trickle.until_closed().value_or("<left open>"), "");  // never finished its head in time

  std::string huge = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(http_exchange(port, huge), "");
}

TEST(PeerServer, ConnectionsOverTheCapAreClosedAndTheServerGoesOn) {
  P2PApp p2p;
  p2p.state().limits.lock()->max_connections = 2;
  auto port = p2p.start_server();
  auto first = std::make_unique<RawPeer>(port);
  RawPeer second(port);
  ASSERT_TRUE(eventually([&] { return p2p.state().connections()->open_connections() == 2; }));
  EXPECT_EQ(http_exchange(port, "GET /health HTTP/1.1\r\n\r\n"), "");  // the third is closed unanswered
  first.reset();                                                       // a place comes free
  ASSERT_TRUE(eventually([&] { return p2p.state().connections()->open_connections() == 1; }));
  auto answer = http_exchange(port, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

// The accept loop and the connections are tasks of the run time: quit ends them, a connection
// that never finishes its head included, and leaves no port listening.
TEST(PeerServer, QuitEndsTheAcceptLoopAndTheConnections) {
  P2PApp p2p;
  auto idle = p2p.app().runtime().tasks();
  auto port = p2p.start_server();
  RawPeer waiting(port);
  waiting.send("GET /health HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return p2p.state().connections()->open_connections() == 1; }));
  EXPECT_GT(p2p.app().runtime().tasks(), idle) << "the server runs as tasks";

  EXPECT_TRUE(p2p.app().runtime().shutdown(std::chrono::seconds(30))) << "a task of the server did not end";
  EXPECT_EQ(p2p.app().runtime().tasks(), 0u);
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "the port still listens after quit";
  auto after = p2p.call("start_p2p_server", {{"options", {{"deviceId", "d"}, {"deviceName", "n"}}}});
  EXPECT_TRUE(!after || after->value("success", true) == false) << "a server started after quit: " << after->dump();
}

}  // namespace
}  // namespace tovra::test
