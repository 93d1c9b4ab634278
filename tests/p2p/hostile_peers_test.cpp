// What peers that never authenticate, guess keys, hold messages open or pipeline their frames get:
// bounded memory and connections, and room left for /health and for correctly keyed senders.
#include "p2p_harness.h"
#include "p2p/peer_io.h"

namespace tovra::test {
namespace {

class HostilePeers : public ::testing::Test {
 protected:
  std::uint16_t start() {
    port_ = p2p_.start_server();
    p2p_.register_key("key-1");
    return port_;
  }
  p2p::ByteBudget& budget() { return *p2p_.state().connections()->budget(); }
  std::size_t unauthenticated() { return p2p_.state().connections()->unauthenticated_connections(); }

  P2PApp p2p_;
  std::uint16_t port_ = 0;
};

// What a raw peer receives until `done` holds for it or the server closes.
template <class Done>
std::string receive_until(RawPeer& peer, Done done) {
  std::string out;
  char buf[4096];
  while (!done(out)) {
    ssize_t n = ::recv(peer.socket().native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(HostilePeers, AFrameSentInThePacketOfTheHandshakeIsRead) {
  start();
  RawPeer peer(port_);
  std::string auth = Json{{"type", "auth"}, {"transferId", "t1"}, {"payload", {{"sessionKey", "key-1"}}}}.dump();
  // The handshake and the first frame in one write, as a pipelining client sends them.
  peer.send(upgrade_request() + masked_frame(auth));
  const std::string expected = auth_ack();
  std::string got = receive_until(peer, [&](const std::string& so_far) {
    auto end = so_far.find("\r\n\r\n");
    return end != std::string::npos && so_far.size() >= end + 4 + 2 + expected.size();
  });
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  std::string frame = got.substr(got.find("\r\n\r\n") + 4);
  ASSERT_GE(frame.size(), 2u) << "no answer to the pipelined auth";
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);  // one final text frame
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), expected.size());
  EXPECT_EQ(frame.substr(2), expected);
}

TEST_F(HostilePeers, BeforeAValidKeyOnlyAMessageOfAnAuthsSizeIsRead) {
  start();
  {
    WsPeer stranger(port_);
    // Far below the 64 MiB a keyed sender may send, far above what an "auth" needs.
    stranger.send(data_message(std::string(5000, 'x'), true));
    EXPECT_FALSE(stranger.read().has_value());
    EXPECT_EQ(stranger.ws().reason().code, websocket::close_code::too_big);
  }
  WsPeer sender(port_);
  sender.auth("key-1");  // an auth with a long transfer id still fits
  EXPECT_EQ(sender.read_text(), auth_ack());
  sender.send(data_message(std::string(100'000, 'y'), true));
  EXPECT_EQ(sender.read_text(), data_ack());
}

TEST_F(HostilePeers, AfterAFewWrongKeysTheSessionIsClosed) {
  start();
  WsPeer guesser(port_);
  for (int i = 0; i < 3; ++i) {
    guesser.auth("guess-" + std::to_string(i));
    EXPECT_EQ(guesser.read_text(), rejected());
  }
  EXPECT_FALSE(guesser.read().has_value());
  EXPECT_EQ(guesser.ws().reason().code, websocket::close_code::policy_error);
  // A session with a valid key is not closed for a wrong one presented later.
  WsPeer sender(port_);
  sender.auth("key-1");
  EXPECT_EQ(sender.read_text(), auth_ack());
  for (int i = 0; i < 4; ++i) {
    sender.auth("wrong");
    EXPECT_EQ(sender.read_text(), rejected());
  }
  sender.send(data_message("still here", true));
  EXPECT_EQ(sender.read_text(), data_ack());
}

TEST_F(HostilePeers, ASessionWithoutAValidKeyIsClosedWithinItsTime) {
  p2p_.state().limits.lock()->auth_timeout = std::chrono::milliseconds(300);
  start();
  WsPeer sender(port_);
  sender.auth("key-1");
  EXPECT_EQ(sender.read_text(), auth_ack());
  WsPeer silent(port_);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.read().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, kPeerWait);  // closed by the server, not our wait
  // The keyed session outlives the same time.
  sender.send(data_message("late but fine", true));
  EXPECT_EQ(sender.read_text(), data_ack());
  EXPECT_TRUE(eventually([&] { return unauthenticated() == 0; }));
}

TEST_F(HostilePeers, UnauthenticatedConnectionsAreCappedPerAddressAndInAll) {
  {
    auto limits = p2p_.state().limits.lock();
    limits->max_unauthenticated_per_address = 2;
    limits->max_unauthenticated = 3;
  }
  start();
  WsPeer sender(port_);
  sender.auth("key-1");
  EXPECT_EQ(sender.read_text(), auth_ack());
  ASSERT_TRUE(eventually([&] { return unauthenticated() == 0; }));  // a keyed session does not count

  RawPeer idle_a(port_, "127.0.0.1");
  RawPeer idle_b(port_, "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return unauthenticated() == 2; }));
  // A third from the same address is closed unanswered; another address is served.
  EXPECT_EQ(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n", "127.0.0.1"), "");
  EXPECT_TRUE(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n", "127.0.0.2").starts_with("HTTP/1.1 200 OK"));

  RawPeer idle_c(port_, "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return unauthenticated() == 3; }));
  // All places are taken: a newcomer from an address holding fewer gets the oldest place of the
  // address holding most, whose connection is closed unanswered.
  EXPECT_TRUE(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n", "127.0.0.3").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(idle_a.until_closed().value_or("<left open>"), "");
  ASSERT_TRUE(eventually([&] { return unauthenticated() == 2; }));
  RawPeer idle_d(port_, "127.0.0.3");
  ASSERT_TRUE(eventually([&] { return unauthenticated() == 3; }));
  // Every address holds one now: one that already holds as many as any gets nothing.
  EXPECT_EQ(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  EXPECT_TRUE(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n", "127.0.0.4").starts_with("HTTP/1.1 200 OK"));
  // The keyed sender goes on meanwhile.
  sender.send(data_message("through the crowd", true));
  EXPECT_EQ(sender.read_text(), data_ack());
}

// Sends the head of a masked text frame announcing `total` payload bytes, then `sent` of them.
void send_unfinished(WsPeer& peer, std::size_t total, std::size_t sent) {
  std::string whole = masked_frame(std::string(total, 'z'));
  std::size_t head = whole.size() - total;
  asio::write(peer.ws().next_layer(), asio::buffer(whole.data(), head + sent));
}

TEST_F(HostilePeers, TheBytesOfAllSessionsTogetherAreBounded) {
  {
    auto limits = p2p_.state().limits.lock();
    limits->max_buffered_bytes = 512 * 1024;
    limits->max_message_bytes = 1024 * 1024;
  }
  start();
  ASSERT_EQ(budget().capacity(), 512u * 1024);
  auto hog = std::make_unique<WsPeer>(port_);
  hog->auth("key-1");
  EXPECT_EQ(hog->read_text(), auth_ack());
  // An unfinished message takes most of the budget and keeps it.
  send_unfinished(*hog, 400 * 1024, 300 * 1024);
  ASSERT_TRUE(eventually([&] { return budget().held() > 256 * 1024; }));

  // Another keyed session may still authenticate and send small messages, but not grow past
  // what is left: it is told to come back later.
  WsPeer second(port_);
  second.auth("key-1");
  EXPECT_EQ(second.read_text(), auth_ack());
  second.send(data_message("small", true));
  EXPECT_EQ(second.read_text(), data_ack());
  second.send(data_message(std::string(100 * 1024, 'b'), true));
  EXPECT_FALSE(second.read().has_value());
  EXPECT_EQ(second.ws().reason().code, websocket::close_code::try_again_later);
  EXPECT_LE(budget().held(), budget().capacity());

  // When the hog goes, its share comes back and a transfer of that size goes through.
  hog.reset();
  ASSERT_TRUE(eventually([&] { return budget().held() == 0; }));
  WsPeer third(port_);
  third.auth("key-1");
  EXPECT_EQ(third.read_text(), auth_ack());
  third.send(data_message(std::string(100 * 1024, 'c')));
  third.send(data_message(std::string(100 * 1024, 'c'), true));
  EXPECT_EQ(third.read_text(), data_ack());
}

TEST_F(HostilePeers, CollectedTransferTextCountsAgainstTheSameBudget) {
  p2p_.state().limits.lock()->max_buffered_bytes = 512 * 1024;
  start();
  WsPeer sender(port_);
  sender.auth("key-1");
  EXPECT_EQ(sender.read_text(), auth_ack());
  // The first chunk is held; the second would pass the budget with the message room.
  sender.send(data_message(std::string(150 * 1024, 'd')));
  sender.send(data_message(std::string(150 * 1024, 'd')));
  EXPECT_EQ(sender.read_text(), R"({"error":"Receiver busy, try again later","transferId":"t1","type":"error"})");
  EXPECT_FALSE(sender.read().has_value());
  EXPECT_EQ(sender.ws().reason().code, websocket::close_code::try_again_later);
  EXPECT_TRUE(eventually([&] { return budget().held() == 0; }));
}

}  // namespace
}  // namespace tovra::test
