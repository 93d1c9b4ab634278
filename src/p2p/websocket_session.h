#pragma once
// The WebSocket transfer session: the handshake, authentication by session key, text chunks
// collected until the last one, and the answers to each.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "p2p/peer_io.h"
#include "p2p/server_limits.h"

namespace tovra::p2p {

class P2PState;

// What one connection has seen: whether it is authenticated, how many wrong keys it presented
// and the text collected so far. Decides the answer to each text message; the socket side lives
// in handle_websocket.
class TransferSession {
 public:
  // `budget` (none: unbounded) is shared with every other session; the collected text takes
  // its part of it.
  TransferSession(std::string own_device_id, std::weak_ptr<P2PState> state, const ServerLimits& limits,
                  std::shared_ptr<ByteBudget> budget = nullptr);

  enum class Close { no, too_big, policy, try_later };
  struct Outcome {
    std::optional<std::string> answer;  // compact JSON text to send back
    Close close = Close::no;            // end the connection after the answer, with this reason
  };
  Outcome on_text(std::string_view text);

  bool authenticated() const { return authenticated_; }
  std::uint64_t buffered_bytes() const { return buffered_; }

 private:
  Outcome on_auth(const std::string& transfer_id, const std::string& key);
  Outcome on_data(const std::string& transfer_id, std::optional<std::string_view> chunk, bool is_last);
  void drop_transfer();

  std::string own_device_id_;
  std::weak_ptr<P2PState> state_;
  std::uint64_t max_transfer_bytes_;
  unsigned max_rejected_auths_;
  bool authenticated_ = false;
  unsigned rejected_auths_ = 0;
  // The collected text, one piece per chunk: appending never moves what came before.
  std::vector<std::string> pieces_;
  std::uint64_t buffered_ = 0;
  BudgetShare share_;
};

// Runs the session over a connection whose request head has been read: the handshake, then
// messages until the peer closes, the stream ends, a read fails, or the session fails to
// authenticate in time or stays idle too long. `early` holds the bytes that arrived after the
// request head (a sender may send its first frames with the handshake); they are read first.
void handle_websocket(boost::beast::tcp_stream stream, std::string early,
                      boost::beast::http::request<boost::beast::http::empty_body> request, ConnectionSlot slot,
                      std::string own_device_id, std::weak_ptr<P2PState> state, const ServerLimits& limits,
                      std::shared_ptr<ByteBudget> budget);

}  // namespace tovra::p2p
