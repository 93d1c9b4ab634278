#pragma once
// Peer-sharing tests: the application as start-up assembles it, its commands run to their answer,
// and real peers on loopback: raw TCP for byte-exact HTTP and a Beast WebSocket client.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <sys/socket.h>
#include <cerrno>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "framework/app.h"
#include "main/startup.h"
#include "p2p/p2p_state.h"
#include "support/app_invoke.h"

namespace tovra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr auto kPeerWait = std::chrono::seconds(10);

class P2PApp {
 public:
  P2PApp() : app_(main::assemble(main::default_settings())), events_(std::make_shared<RecordingEventSink>()) {
    app_->add_event_sink(events_);
  }
  ~P2PApp() {
    call("stop_p2p_discovery");
    call("stop_p2p_server");
  }

  App& app() { return *app_; }
  p2p::P2PState& state() { return *app_->states().get<p2p::P2PState>(); }
  RecordingEventSink& events() { return *events_; }

  Result<OrderedJson> call(const std::string& name, Json args = Json::object()) {
    return invoke_ordered(app_, name, std::move(args));
  }
  // The answer's value; the test fails on an error text.
  OrderedJson ok(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    return answer ? *answer : OrderedJson();
  }
  std::string err(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer.has_value()) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }

  // Starts the server on a port of the system's choice and answers the port.
  std::uint16_t start_server(const std::string& device_id = "device-abc", Json extra = Json::object()) {
    Json options = {{"deviceId", device_id}, {"deviceName", "Kitchen laptop"}};
    options.update(extra);
    auto answer = ok("start_p2p_server", {{"options", options}});
    EXPECT_EQ(answer.value("success", false), true) << answer.dump();
    return answer.value("port", std::uint16_t{0});
  }

  // Registers a session key.
  OrderedJson register_key(const std::string& key, std::optional<std::uint64_t> seconds = std::nullopt) {
    Json options = {{"sessionKey", key}};
    if (seconds) options["expiresInSeconds"] = *seconds;
    return ok("get_p2p_qr_pairing_data", {{"options", options}});
  }

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<RecordingEventSink> events_;
};

inline void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects `socket` to the peer server on loopback from `source` (any loopback address: the
// whole of 127.0.0.0/8 reaches this machine, so tests can play peers at several addresses).
inline void connect_from(tcp::socket& socket, std::uint16_t port, const std::string& source) {
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

// A plain TCP peer on loopback.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port, const std::string& source = "127.0.0.1") : socket_(io_) {
    connect_from(socket_, port, source);
    set_receive_timeout(socket_.native_handle(), kPeerWait);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything the server sends until it closes; none when it keeps the connection open longer
  // than the wait.
  std::optional<std::string> until_closed() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return out;
      return std::nullopt;
    }
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// The whole answer to one request, as bytes ("<left open>" when the server never closed).
inline std::string http_exchange(std::uint16_t port, std::string_view request,
                                 const std::string& source = "127.0.0.1") {
  RawPeer peer(port, source);
  peer.send(request);
  return peer.until_closed().value_or("<left open>");
}

// A sending device: a WebSocket client on /transfer.
class WsPeer {
 public:
  explicit WsPeer(std::uint16_t port, std::string path = "/transfer", const std::string& source = "127.0.0.1")
      : ws_(io_) {
    connect_from(ws_.next_layer(), port, source);
    set_receive_timeout(ws_.next_layer().native_handle(), kPeerWait);
    ws_.handshake("127.0.0.1", path);
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send(const Json& message) { send_text(message.dump()); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // The next message, or the error that ended the connection.
  Result<std::string> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return fail(ec.message());
    return beast::buffers_to_string(buffer.data());
  }
  std::string read_text() {
    auto message = read();
    EXPECT_TRUE(message.has_value()) << (message ? "" : message.error());
    return message ? *message : std::string();
  }
  void auth(const std::string& key, const std::string& transfer = "t1") {
    send(Json{{"type", "auth"}, {"transferId", transfer}, {"payload", {{"sessionKey", key}}}});
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

inline std::string auth_ack(const std::string& transfer = "t1") {
  return R"({"transferId":")" + transfer + R"(","type":"auth_ack"})";
}
inline std::string data_ack(const std::string& transfer = "t1") {
  return R"({"transferId":")" + transfer + R"(","type":"data_ack"})";
}
inline std::string rejected(const std::string& transfer = "t1") {
  return R"({"error":"Invalid or expired session","transferId":")" + transfer + R"(","type":"error"})";
}
inline std::string not_authenticated(const std::string& transfer = "t1") {
  return R"({"error":"Not authenticated","transferId":")" + transfer + R"(","type":"error"})";
}

// One client frame as RFC 6455 has a client send it: final, masked, of `opcode` (1 text).
inline std::string masked_frame(const std::string& payload, unsigned char opcode = 1) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (unsigned char m : mask) frame.push_back(static_cast<char>(m));
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

// The head of a WebSocket opening handshake on /transfer.
inline std::string upgrade_request() {
  return "GET /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

inline Json data_message(const std::string& chunk, Json is_last = false, const std::string& transfer = "t1") {
  return Json{{"type", "data"}, {"transferId", transfer}, {"payload", {{"chunk", chunk}, {"isLast", is_last}}}};
}

// Waits until `done` holds; the bound only proves nothing hangs.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace tovra::test
