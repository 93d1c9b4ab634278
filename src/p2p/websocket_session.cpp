/*
 * Runs the receiving side of a peer's WebSocket connection, from the handshake to the close. A
 * connection reads one message at a time into a buffer paid for from a shared byte budget, hands
 * complete text messages to the transfer session, and writes the answer, if there is one, before
 * it reads on. The session must accept a session key before it takes data, and the size limit for
 * messages rises at that moment. Pending asynchronous operations own the connection, so it goes
 * away once none is left.
 */
#include "p2p/websocket_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "framework/json.h"
#include "framework/log.h"
#include "p2p/log_target.h"
#include "p2p/p2p_state.h"
#include "p2p/session_keys.h"
#include "p2p/transfer_message.h"

namespace tovra::p2p {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kInvalidSession = "Invalid or expired session";
constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kTransferTooLarge = "Transfer too large";
constexpr std::string_view kBusy = "Receiver busy, try again later";

// Transfer ids come from the peer, and dump() throws on invalid UTF-8 by default; the replace
// handler substitutes such bytes instead.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply(std::string_view type, const std::string& transfer_id) {
  return compact(Json{{"transferId", transfer_id}, {"type", type}});
}

std::string error_reply(std::string_view error, const std::string& transfer_id) {
  return compact(Json{{"error", error}, {"transferId", transfer_id}, {"type", "error"}});
}

}  // namespace

TransferSession::TransferSession(std::string own_device_id, std::weak_ptr<P2PState> state, const ServerLimits& limits,
                                 std::shared_ptr<ByteBudget> budget)
    : own_device_id_(std::move(own_device_id)),
      state_(std::move(state)),
      max_transfer_bytes_(limits.max_transfer_bytes),
      max_rejected_auths_(limits.max_rejected_auths),
      share_(std::move(budget)) {}

TransferSession::Outcome TransferSession::on_text(std::string_view text) {
  auto message = read_transfer_message(text);
  // An outcome without an answer makes the connection simply read the next message, so unreadable
  // text and unknown types are ignored.
  if (!message) return {};
  if (message->type == "auth") return on_auth(message->transfer_id, message->session_key);
  if (message->type == "data") {
    if (!authenticated_) return {error_reply(kNotAuthenticated, message->transfer_id)};
    // A data message whose payload is missing or no object gets no answer and changes nothing in
    // the transfer.
    if (!message->payload_is_object) return {};
    return on_data(message->transfer_id, message->chunk, message->is_last);
  }
  if (message->type == "complete") {
    log::info(kLogTarget, "[P2P WS] Transfer {} complete by peer", message->transfer_id);
  } else if (message->type == "error") {
    log::warn(kLogTarget, "[P2P WS] Peer error: {}", message->error);
  }
  return {};
}

TransferSession::Outcome TransferSession::on_auth(const std::string& transfer_id, const std::string& key) {
  std::uint64_t now = now_ms();
  bool accepted = false;
  if (!key.empty()) {
    // The session does not own the shared state; once that is gone, every key is rejected.
    if (auto state = state_.lock()) accepted = authenticate(*state, key, now);
  }
  if (!accepted) {
    log::warn(kLogTarget, "[P2P WS] device {}: rejected auth (invalid/expired sessionKey, transfer {})", own_device_id_,
              transfer_id);
    // Guessing keys costs a connection every few tries; a session that has a key keeps it.
    bool too_many = !authenticated_ && ++rejected_auths_ >= max_rejected_auths_;
    // The answer is sent in either case, and the close follows it. With max_rejected_auths at 3,
    // the first two wrong keys leave the connection open and the third ends it.
    return {error_reply(kInvalidSession, transfer_id), too_many ? Close::policy : Close::no};
  }
  authenticated_ = true;
  log::info(kLogTarget, "[P2P WS] device {}: peer authenticated via sessionKey (transfer {})", own_device_id_,
            transfer_id);
  return {reply("auth_ack", transfer_id)};
}

TransferSession::Outcome TransferSession::on_data(const std::string& transfer_id, std::optional<std::string_view> chunk,
                                                  bool is_last) {
  // The subtraction cannot wrap: buffered_ grows only by decoded sizes, which are no larger than
  // the raw size checked here. With a bound of 128 MiB and 127 MiB held, a raw chunk of 2 MiB is
  // refused even if its decoded text would fit.
  if (chunk) {
    // The raw text is at least as long as the decoded one, so it is the share to take first.
    if (chunk->size() > max_transfer_bytes_ - buffered_) {
      // Past the bound the transfer cannot be completed; its text is dropped and the sender told.
      log::warn(kLogTarget, "[P2P WS] Transfer {} dropped: more than {} bytes", transfer_id, max_transfer_bytes_);
      drop_transfer();
      return {error_reply(kTransferTooLarge, transfer_id), Close::too_big};
    }
    // The budget is asked before the piece is allocated, so a refusal costs no memory.
    if (!share_.grow(chunk->size())) {
      log::warn(kLogTarget, "[P2P WS] Transfer {} dropped: the device holds as much transfer data as it may",
                transfer_id);
      drop_transfer();
      return {error_reply(kBusy, transfer_id), Close::try_later};
    }
    std::string piece;
    piece.reserve(chunk->size());
    JsonScanner::decode_string(*chunk, piece);
    // Gives back what the escapes took: the raw text a\nb is 4 bytes and decodes to 3, so 1 byte
    // returns. Afterwards the share matches buffered_.
    share_.shrink(chunk->size() - piece.size());
    buffered_ += piece.size();
    if (!piece.empty()) pieces_.push_back(std::move(piece));
  }
  // Chunks before the last get no answer. A last message without a chunk still ends the transfer.
  if (!is_last) return {};
  // Must come before drop_transfer(), which sets buffered_ to zero.
  log::info(kLogTarget, "[P2P WS] Transfer {} complete: {} bytes", transfer_id, buffered_);
  drop_transfer();
  return {reply("data_ack", transfer_id)};
}

void TransferSession::drop_transfer() {
  pieces_.clear();
  // clear() may keep the container's own storage, which would stay allocated after the budget was
  // given back.
  pieces_.shrink_to_fit();
  buffered_ = 0;
  share_.shrink(share_.held());
}

namespace {

// The connection's stream with the bytes already read past the request head in front of it, so
// frames that came in the same packet as the handshake are read first rather than lost.
class EarlyBytesStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  EarlyBytesStream(beast::tcp_stream stream, std::string early) : next_(std::move(stream)), early_(std::move(early)) {}

  executor_type get_executor() { return next_.get_executor(); }
  // beast::get_lowest_layer descends through next_layer(); this is how end_now() reaches the TCP
  // stream to close it.
  next_layer_type& next_layer() { return next_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    // Ten early bytes read through a 4-byte buffer arrive as 4, 4 and 2; the next read goes to the
    // socket.
    if (offset_ < early_.size()) {
      std::size_t n = asio::buffer_copy(buffers, asio::buffer(early_.data() + offset_, early_.size() - offset_));
      offset_ += n;
      if (offset_ == early_.size()) {
        // Assigning a new string lets go of the old storage, and with offset_ back at 0 the test
        // above sends later reads to the socket.
        early_ = std::string();
        offset_ = 0;
      }
      // Asio does not allow a completion handler to run inside the call that starts the operation,
      // so even bytes already at hand are delivered through the executor.
      asio::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}, n));
      return;
    }
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Beast's WebSocket stream finds these two overloads by argument-dependent lookup when it shuts
  // the connection down; a wrapper type needs its own, and they pass the work to the TCP stream.
  friend void teardown(beast::role_type role, EarlyBytesStream& stream, beast::error_code& ec) {
    using beast::teardown;
    teardown(role, stream.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, EarlyBytesStream& stream, Handler&& handler) {
    using beast::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }

 private:
  beast::tcp_stream next_;
  std::string early_;
  std::size_t offset_ = 0;
};

// Room for a message being read: grown in steps, each step taken from the shared budget first,
// and kept between messages only while it is small.
class MessageBuffer {
 public:
  explicit MessageBuffer(std::shared_ptr<ByteBudget> budget) : share_(std::move(budget)) {}

  // make_room() and done() may replace the storage, so neither may run while a read into this
  // space is pending, and views from text() end there.
  char* free_space() { return data_.get() + filled_; }
  std::size_t free_bytes() const { return capacity_ - filled_; }
  std::string_view text() const { return {data_.get(), filled_}; }
  void filled(std::size_t n) { filled_ += n; }

  // Makes room to read more of a message that may hold `limit` bytes; false when the budget
  // cannot give it. The first step is every session's own, so a session that holds much cannot
  // keep others from authenticating or sending small messages.
  bool make_room(std::uint64_t limit) {
    // A limit of 4096 gives a buffer of 4097 bytes, which then never grows for that limit. After
    // authentication the next call raises it to 16 KiB, and later ones double it up to the new
    // limit plus one.
    if (free_bytes() >= kStep || capacity_ > limit) return true;
    // One byte above the limit, so there is always room while the message is not done: the
    // WebSocket layer refuses a message that would pass the limit.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(capacity_ * 2, kStep), limit + 1));
    if (wanted <= capacity_) return true;
    // Only the difference between the two charges is taken: going from 16 to 32 KiB costs 16 KiB,
    // from 32 to 64 KiB costs 32. On refusal the old buffer and its contents remain as they were.
    if (!share_.grow(charged(wanted) - charged(capacity_))) return false;
    // Plain new[] leaves the bytes uninitialised; make_unique would first zero a buffer that reads
    // are about to fill.
    auto bigger = std::unique_ptr<char[]>(new char[wanted]);
    if (filled_) std::memcpy(bigger.get(), data_.get(), filled_);
    data_ = std::move(bigger);
    capacity_ = wanted;
    return true;
  }

  // After a whole message: empty, and let go of a large allocation.
  void done() {
    filled_ = 0;
    // A buffer of up to 4 MiB stays allocated and stays charged, so a run of medium messages does
    // not allocate each time.
    if (capacity_ > kKept) {
      data_.reset();
      share_.shrink(share_.held());
      capacity_ = 0;
    }
  }

 private:
  // The first 16 KiB are free of charge: a capacity of 16 KiB counts as 0, one of 32 KiB as 16
  // KiB.
  static std::size_t charged(std::size_t capacity) { return capacity > kStep ? capacity - kStep : 0; }

  static constexpr std::size_t kStep = 16 * 1024;
  static constexpr std::size_t kKept = 4 * 1024 * 1024;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  BudgetShare share_;
};

// Must be owned by a shared_ptr before run() is called, since the handlers take
// shared_from_this(). One read or write is under way at a time, each started by the handler of the
// one before.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  // The message buffer and the session draw on the same budget through separate shares, so a chunk
  // is charged in both while it is being decoded.
  WebSocketConnection(beast::tcp_stream stream, std::string early, ConnectionSlot slot, std::string own_device_id,
                      std::weak_ptr<P2PState> state, const ServerLimits& limits, std::shared_ptr<ByteBudget> budget)
      : ws_(std::move(stream), std::move(early)),
        slot_(std::move(slot)),
        limits_(limits),
        own_device_id_(own_device_id),
        session_(std::move(own_device_id), std::move(state), limits, budget),
        message_(budget),
        auth_deadline_(ws_.get_executor()) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.request_timeout;
    timeouts.idle_timeout = limits.idle_timeout;
    // Without pings a silent peer is not prompted for a pong that would count as activity, so the
    // idle timeout really ends it.
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  void run(beast::http::request<beast::http::empty_body> request) {
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    // The callback holds a weak pointer, so the slot, itself a member, does not keep its own
    // connection alive. Posting moves the close to the stream's executor, whichever thread evicts.
    bool still_admitted = slot_.on_evicted([weak, executor = ws_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) {
          log::info(kLogTarget, "[P2P WS] device {}: closed a session without a valid sessionKey to make room",
                    self->own_device_id_);
          self->end_now();
        }
      });
    });
    // No operation has been started yet, so the connection is destroyed when handle_websocket
    // returns.
    if (!still_admitted) return;
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        log::warn(kLogTarget, "[P2P WS] Handshake failed: {}", ec.message());
        return;
      }
      // The authentication time starts only now; the handshake has its own timeout.
      self->watch_authentication();
      self->read_more();
    });
  }

 private:
  // A session that never presents a valid key holds a connection only this long.
  void watch_authentication() {
    auth_deadline_.expires_after(limits_.auth_timeout);
    auth_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Cancelling the timer gives an error here. A timer that had already expired when it was
      // cancelled still arrives without one, hence the second test.
      if (ec || self->session_.authenticated()) return;
      log::warn(kLogTarget, "[P2P WS] device {}: closed a session that presented no valid sessionKey within {} ms",
                self->own_device_id_, self->limits_.auth_timeout.count());
      self->end_now();
    });
  }

  void end_now() {
    auth_deadline_.cancel();
    // Closes the socket without a WebSocket close frame, so a peer that does not respond cannot
    // delay it; a pending operation then ends with an error and releases the connection.
    beast::close_socket(beast::get_lowest_layer(ws_));
  }

  std::uint64_t message_limit() const {
    return session_.authenticated() ? limits_.max_message_bytes : limits_.max_unauthenticated_message_bytes;
  }

  void read_more() {
    // Worked out anew for each read because a key accepted in the last message raises it, by
    // default from 4 KiB to 64 MiB.
    std::uint64_t limit = message_limit();
    ws_.read_message_max(static_cast<std::size_t>(limit));
    if (!message_.make_room(limit)) {
      log::warn(kLogTarget, "[P2P WS] Read error: {}", "the device holds as much transfer data as it may");
      return close(websocket::close_code::try_again_later);
    }
    ws_.async_read_some(asio::buffer(message_.free_space(), message_.free_bytes()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    // A Close from the peer, or the stream's end, ends the session quietly.
    if (ec == websocket::error::closed || ec == asio::error::eof) return;
    if (ec) {
      log::warn(kLogTarget, "[P2P WS] Read error: {}", ec.message());
      return;
    }
    message_.filled(n);
    // A message may arrive over several reads; its parts pile up in the buffer until the last one
    // is in.
    if (!ws_.is_message_done()) return read_more();
    bool text = ws_.got_text();
    // Remembered so that the slot is told once, at the change, and not again when a peer repeats
    // its key.
    bool was_authenticated = session_.authenticated();
    TransferSession::Outcome outcome;
    // Binary messages are read to their end and then dropped without an answer.
    if (text) outcome = session_.on_text(message_.text());
    // Only after on_text(), which works on a view into this buffer; the outcome keeps its own copy
    // of the answer.
    message_.done();
    if (!was_authenticated && session_.authenticated()) {
      slot_.authenticated();
      auth_deadline_.cancel();
    }
    if (!outcome.answer) return read_more();
    // The write uses this memory until it completes, so the text has to live in a member and not
    // in the local outcome.
    answer_ = std::move(*outcome.answer);
    ws_.text(true);
    ws_.async_write(asio::buffer(answer_),
                    [self = shared_from_this(), close = outcome.close](beast::error_code, std::size_t) {
                      // Reading resumes only after the answer is written, so a peer that does not
                      // take its answers is not read from either. A close also waits for the
                      // write, which lets the peer learn the reason first.
                      switch (close) {
                        case TransferSession::Close::no:
                          return self->read_more();
                        case TransferSession::Close::too_big:
                          return self->close(websocket::close_code::too_big);
                        case TransferSession::Close::policy:
                          return self->close(websocket::close_code::policy_error);
                        case TransferSession::Close::try_later:
                          return self->close(websocket::close_code::try_again_later);
                      }
                    });
  }

  void close(websocket::close_code code) {
    // The timer's handler owns the connection too; cancelling lets go of that reference instead of
    // holding it until the deadline.
    auth_deadline_.cancel();
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }

  // Members are built in this order: the timer needs the stream's executor, and own_device_id_
  // must copy the id before session_ moves it away.
  websocket::stream<EarlyBytesStream> ws_;
  ConnectionSlot slot_;
  ServerLimits limits_;
  std::string own_device_id_;
  TransferSession session_;
  MessageBuffer message_;
  asio::steady_timer auth_deadline_;
  std::string answer_;
};

}  // namespace

void handle_websocket(beast::tcp_stream stream, std::string early,
                      beast::http::request<beast::http::empty_body> request, ConnectionSlot slot,
                      std::string own_device_id, std::weak_ptr<P2PState> state, const ServerLimits& limits,
                      std::shared_ptr<ByteBudget> budget) {
  auto connection =
      std::make_shared<WebSocketConnection>(std::move(stream), std::move(early), std::move(slot),
                                            std::move(own_device_id), std::move(state), limits, std::move(budget));
  // After this call the local pointer goes, and the handlers started by run() are what keeps the
  // connection alive.
  connection->run(std::move(request));
}

}  // namespace tovra::p2p
