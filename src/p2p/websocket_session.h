#pragma once
// The WebSocket transfer session: the handshake, authentication by session key, text chunks
// collected until the last one, and the answers to each.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "framework/json.h"
#include "p2p/peer_io.h"
#include "p2p/server_limits.h"

namespace tovra::p2p {

class P2PState;

// What one connection has seen: whether it is authenticated and the text collected so far.
// Decides the answer to each text message; the socket side lives in handle_websocket.
class TransferSession {
 public:
  TransferSession(std::string own_device_id, std::weak_ptr<P2PState> state, std::uint64_t max_transfer_bytes);

  struct Outcome {
    std::optional<std::string> answer;  // compact JSON text to send back
    bool close = false;                 // end the connection after the answer
  };
  Outcome on_text(std::string_view text);

  bool authenticated() const { return authenticated_; }
  std::size_t buffered_bytes() const { return buffer_.size(); }

 private:
  Outcome on_auth(const std::string& transfer_id, const Json& message);
  Outcome on_data(const std::string& transfer_id, const Json& message);

  std::string own_device_id_;
  std::weak_ptr<P2PState> state_;
  std::uint64_t max_transfer_bytes_;
  bool authenticated_ = false;
  std::string buffer_;
};

// Runs the session over a connection whose request head has been read: the handshake, then
// messages until the peer closes, the stream ends, a read fails or the session stays idle too
// long.
void handle_websocket(boost::beast::tcp_stream stream,
                      boost::beast::http::request<boost::beast::http::empty_body> request, ConnectionSlot slot,
                      std::string own_device_id, std::weak_ptr<P2PState> state, const ServerLimits& limits);

}  // namespace tovra::p2p
