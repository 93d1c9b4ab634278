// WebSocket transfers with a real client: authentication by session key, chunks and their
// acknowledgement, and what a hostile or broken peer gets.
#include <limits>

#include "p2p_harness.h"

namespace tovra::test {
namespace {

class Transfer : public ::testing::Test {
 protected:
  std::uint16_t start(const std::string& key = "key-1") {
    port_ = p2p_.start_server();
    if (!key.empty()) p2p_.register_key(key);
    return port_;
  }
  P2PApp p2p_;
  std::uint16_t port_ = 0;
};

TEST_F(Transfer, AuthenticatedChunksAreAcknowledgedOnceAtTheLast) {
  start();
  WsPeer peer(port_);
  peer.send(data_message("early", true));
  EXPECT_EQ(peer.read_text(), not_authenticated());
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());  // twice is fine
  peer.send(data_message("abcd"));
  peer.send(data_message("efghi"));
  peer.send(data_message("jklmno", true));
  EXPECT_EQ(peer.read_text(), data_ack());
  // isLast must be the JSON value true; other chunks get no answer, so the next answer is the
  // one to the bad auth below.
  peer.send(data_message("x", "true"));
  peer.send(data_message("x", 1));
  peer.send(Json{{"type", "data"}, {"transferId", "t1"}});  // no payload
  peer.send_text("[1,2,3]");
  peer.send_text("{not json");
  peer.send(Json{{"type", "DATA"}, {"payload", {{"chunk", "x"}, {"isLast", true}}}});
  peer.send_binary("binary bytes");
  peer.send(Json{{"type", "complete"}, {"transferId", "t1"}});
  peer.send(Json{{"type", "error"}, {"error", "peer broke"}});
  peer.auth("wrong-key");
  EXPECT_EQ(peer.read_text(), rejected());
  // Still authenticated after a rejected auth; a chunk that is no text adds nothing.
  peer.send(Json{{"type", "data"}, {"payload", {{"chunk", 5}, {"isLast", true}}}});
  EXPECT_EQ(peer.read_text(), data_ack("unknown"));
}

TEST_F(Transfer, RejectedKeys) {
  start();
  struct Case {
    const char* name;
    Json payload;
  };
  const Case cases[] = {
      {"wrong key", {{"sessionKey", "key-2"}}},
      {"prefix of the key", {{"sessionKey", "key-"}}},
      {"key extended", {{"sessionKey", "key-11"}}},
      {"other case", {{"sessionKey", "KEY-1"}}},
      {"empty key", {{"sessionKey", ""}}},
      {"key not text", {{"sessionKey", 12}}},
      {"no key", Json::object()},
  };
  // A connection per case: a few wrong keys close a connection.
  for (const auto& c : cases) {
    WsPeer peer(port_);
    peer.send(Json{{"type", "auth"}, {"transferId", c.name}, {"payload", c.payload}});
    EXPECT_EQ(peer.read_text(), rejected(c.name)) << c.name;
  }
  WsPeer peer(port_);
  peer.send(Json{{"type", "auth"}});  // no payload, no transfer id
  EXPECT_EQ(peer.read_text(), rejected("unknown"));
  peer.send(data_message("x", true));
  EXPECT_EQ(peer.read_text(), not_authenticated());
}

TEST_F(Transfer, AnExpiredKeyIsRejectedAndPurged) {
  start("");
  auto pairing = p2p_.register_key("short", 0);
  EXPECT_LE(pairing["expiresAt"].get<std::uint64_t>(), p2p::now_ms());
  WsPeer peer(port_);
  peer.auth("short");
  EXPECT_EQ(peer.read_text(), rejected());
  auto inner = p2p_.state().inner.lock();
  EXPECT_FALSE(inner->sessions.contains("short"));
}

TEST_F(Transfer, AHugeLifetimeSaturatesAndTheKeyWorks) {
  start("");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto pairing = p2p_.register_key("forever", kMax);
  EXPECT_EQ(pairing["expiresAt"].get<std::uint64_t>(), kMax);
  WsPeer peer(port_);
  peer.auth("forever");
  EXPECT_EQ(peer.read_text(), auth_ack());
}

TEST_F(Transfer, TwoConnectionsMayUseOneKeyAtOnce) {
  start();
  WsPeer a(port_);
  WsPeer b(port_);
  a.auth("key-1", "a");
  b.auth("key-1", "b");
  EXPECT_EQ(a.read_text(), auth_ack("a"));
  EXPECT_EQ(b.read_text(), auth_ack("b"));
}

TEST_F(Transfer, PingIsAnsweredWithTheSamePayload) {
  start();
  WsPeer peer(port_);
  std::string pong;
  peer.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload.data(), payload.size());
  });
  peer.ws().ping("are you there");
  peer.auth("key-1");  // the read below returns after the pong has been seen
  EXPECT_EQ(peer.read_text(), auth_ack());
  EXPECT_EQ(pong, "are you there");
}

TEST_F(Transfer, GarbageFramesEndTheConnection) {
  start();
  WsPeer peer(port_);
  // An unmasked frame with a reserved opcode: not WebSocket as a client must speak it.
  const char garbage[] = "\x83\x05hello\xff\xff\xff\xff";
  asio::write(peer.ws().next_layer(), asio::buffer(garbage, sizeof garbage - 1));
  EXPECT_FALSE(peer.read().has_value());
  // The server goes on.
  EXPECT_TRUE(http_exchange(port_, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST_F(Transfer, AnOversizedMessageEndsTheConnection) {
  p2p_.state().limits.lock()->max_message_bytes = 4096;
  start();
  WsPeer peer(port_);
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());
  peer.send(data_message(std::string(8192, 'x'), true));
  EXPECT_FALSE(peer.read().has_value());
}

TEST_F(Transfer, ATransferPastTheBufferBoundIsRefusedAndClosed) {
  p2p_.state().limits.lock()->max_transfer_bytes = 100;
  start();
  WsPeer peer(port_);
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());
  peer.send(data_message(std::string(60, 'a')));
  peer.send(data_message(std::string(40, 'b'), true));  // exactly the bound: accepted
  EXPECT_EQ(peer.read_text(), data_ack());
  peer.send(data_message(std::string(60, 'a')));
  peer.send(data_message(std::string(60, 'b')));
  EXPECT_EQ(peer.read_text(), R"({"error":"Transfer too large","transferId":"t1","type":"error"})");
  auto closed = peer.read();
  EXPECT_FALSE(closed.has_value());
  EXPECT_EQ(peer.ws().reason().code, websocket::close_code::too_big);
}

TEST_F(Transfer, AnIdleSessionIsClosed) {
  p2p_.state().limits.lock()->idle_timeout = std::chrono::milliseconds(300);
  start();
  WsPeer peer(port_);
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(peer.read().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, kPeerWait);
}

TEST_F(Transfer, ATransferInProgressOutlivesAStoppedServer) {
  start();
  WsPeer peer(port_);
  peer.auth("key-1");
  EXPECT_EQ(peer.read_text(), auth_ack());
  peer.send(data_message("first half "));
  EXPECT_EQ(p2p_.ok("stop_p2p_server"), nullptr);
  peer.send(data_message("second half", true));
  EXPECT_EQ(peer.read_text(), data_ack());
}

}  // namespace
}  // namespace tovra::test
