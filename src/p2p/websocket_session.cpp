#include "p2p/websocket_session.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "framework/log.h"
#include "p2p/log_target.h"
#include "p2p/p2p_state.h"
#include "p2p/session_keys.h"

namespace tovra::p2p {
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kInvalidSession = "Invalid or expired session";
constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kTransferTooLarge = "Transfer too large";

std::string text_member(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply(std::string_view type, const std::string& transfer_id) {
  return compact(Json{{"transferId", transfer_id}, {"type", type}});
}

std::string error_reply(std::string_view error, const std::string& transfer_id) {
  return compact(Json{{"error", error}, {"transferId", transfer_id}, {"type", "error"}});
}

}  // namespace

TransferSession::TransferSession(std::string own_device_id, std::weak_ptr<P2PState> state,
                                 std::uint64_t max_transfer_bytes)
    : own_device_id_(std::move(own_device_id)), state_(std::move(state)), max_transfer_bytes_(max_transfer_bytes) {}

TransferSession::Outcome TransferSession::on_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return {};
  const Json& message = *parsed;
  std::string type = text_member(message, "type", "");
  std::string transfer_id = text_member(message, "transferId", "unknown");
  if (type == "auth") return on_auth(transfer_id, message);
  if (type == "data") return on_data(transfer_id, message);
  if (type == "complete") {
    log::info(kLogTarget, "[P2P WS] Transfer {} complete by peer", transfer_id);
  } else if (type == "error") {
    log::warn(kLogTarget, "[P2P WS] Peer error: {}", text_member(message, "error", "Unknown"));
  }
  return {};
}

TransferSession::Outcome TransferSession::on_auth(const std::string& transfer_id, const Json& message) {
  std::string key;
  if (auto payload = message.find("payload"); payload != message.end()) key = text_member(*payload, "sessionKey", "");
  std::uint64_t now = now_ms();
  bool accepted = false;
  if (!key.empty()) {
    if (auto state = state_.lock()) accepted = authenticate(*state, key, now);
  }
  if (!accepted) {
    log::warn(kLogTarget, "[P2P WS] device {}: rejected auth (invalid/expired sessionKey, transfer {})", own_device_id_,
              transfer_id);
    return {error_reply(kInvalidSession, transfer_id)};
  }
  authenticated_ = true;
  log::info(kLogTarget, "[P2P WS] device {}: peer authenticated via sessionKey (transfer {})", own_device_id_,
            transfer_id);
  return {reply("auth_ack", transfer_id)};
}

TransferSession::Outcome TransferSession::on_data(const std::string& transfer_id, const Json& message) {
  if (!authenticated_) return {error_reply(kNotAuthenticated, transfer_id)};
  auto payload = message.find("payload");
  if (payload == message.end()) return {};
  if (payload->is_object()) {
    if (auto chunk = payload->find("chunk"); chunk != payload->end() && chunk->is_string()) {
      const auto& text = chunk->get_ref<const std::string&>();
      if (text.size() > max_transfer_bytes_ - buffer_.size()) {
        // Past the bound the transfer cannot be completed; its text is dropped and the sender told.
        log::warn(kLogTarget, "[P2P WS] Transfer {} dropped: more than {} bytes", transfer_id, max_transfer_bytes_);
        buffer_.clear();
        buffer_.shrink_to_fit();
        return {error_reply(kTransferTooLarge, transfer_id), true};
      }
      buffer_.append(text);
    }
    if (auto last = payload->find("isLast"); last != payload->end() && last->is_boolean() && last->get<bool>()) {
      log::info(kLogTarget, "[P2P WS] Transfer {} complete: {} bytes", transfer_id, buffer_.size());
      buffer_.clear();
      buffer_.shrink_to_fit();
      return {reply("data_ack", transfer_id)};
    }
  }
  return {};
}

namespace {

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(beast::tcp_stream stream, ConnectionSlot slot, std::string own_device_id,
                      std::weak_ptr<P2PState> state, const ServerLimits& limits)
      : ws_(std::move(stream)),
        slot_(std::move(slot)),
        session_(std::move(own_device_id), std::move(state), limits.max_transfer_bytes) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.request_timeout;
    timeouts.idle_timeout = limits.idle_timeout;
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.max_message_bytes);
  }

  void run(beast::http::request<beast::http::empty_body> request) {
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        log::warn(kLogTarget, "[P2P WS] Handshake failed: {}", ec.message());
        return;
      }
      self->read_next();
    });
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // A Close from the peer, or the stream's end, ends the session quietly.
    if (ec == websocket::error::closed || ec == boost::asio::error::eof) return;
    if (ec) {
      log::warn(kLogTarget, "[P2P WS] Read error: {}", ec.message());
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      return read_next();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto outcome = session_.on_text(text);
    if (!outcome.answer) return read_next();
    answer_ = std::move(*outcome.answer);
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(answer_),
                    [self = shared_from_this(), close = outcome.close](beast::error_code, std::size_t) {
                      if (close) return self->close_too_big();
                      self->read_next();
                    });
  }

  void close_too_big() {
    ws_.async_close(websocket::close_code::too_big, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  ConnectionSlot slot_;
  TransferSession session_;
  beast::flat_buffer buffer_;
  std::string answer_;
};

}  // namespace

void handle_websocket(beast::tcp_stream stream, beast::http::request<beast::http::empty_body> request,
                      ConnectionSlot slot, std::string own_device_id, std::weak_ptr<P2PState> state,
                      const ServerLimits& limits) {
  auto connection = std::make_shared<WebSocketConnection>(std::move(stream), std::move(slot), std::move(own_device_id),
                                                          std::move(state), limits);
  connection->run(std::move(request));
}

}  // namespace tovra::p2p
