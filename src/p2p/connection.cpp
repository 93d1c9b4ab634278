// One accepted connection of the peer server: the request head is read whole (bounded in size
// and time) before the route is chosen, so a slow sender is neither misrouted nor kept forever.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "framework/log.h"
#include "p2p/http_answers.h"
#include "p2p/log_target.h"
#include "p2p/peer_server.h"
#include "p2p/websocket_session.h"

namespace tovra::p2p {
namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {

inline constexpr std::string_view kTransferPath = "/transfer";

std::string_view text(beast::string_view s) { return {s.data(), s.size()}; }

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot,
                 std::shared_ptr<const ServerAnswers> answers, std::weak_ptr<P2PState> state, ServerLimits limits,
                 std::shared_ptr<ByteBudget> budget)
      : stream_(std::move(socket)),
        peer_(peer),
        slot_(std::move(slot)),
        answers_(std::move(answers)),
        state_(std::move(state)),
        limits_(limits),
        budget_(std::move(budget)) {}

  auto executor() { return stream_.get_executor(); }

  void run() {
    log::info(kLogTarget, "[P2P] connection from {}:{}", peer_.address().to_string(), peer_.port());
    std::weak_ptr<HttpConnection> weak = weak_from_this();
    bool still_admitted = slot_.on_evicted([weak, executor = stream_.get_executor()] {
      boost::asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    });
    if (!still_admitted) return close();
    parser_.header_limit(static_cast<std::uint32_t>(limits_.request_head_bytes));
    stream_.expires_after(limits_.request_timeout);
    http::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code read_ec, std::size_t) { self->on_head(read_ec); });
  }

 private:
  void on_head(beast::error_code ec) {
    // A request that breaks off, comes too slowly, is too long or is not HTTP gets no answer.
    if (ec) return close();
    const auto& request = parser_.get();
    if (text(request.target()) == kTransferPath && beast::websocket::is_upgrade(request)) {
      stream_.expires_never();
      // Bytes read past the head belong to the WebSocket stream: a sender may send its first
      // frame in the same packet as the handshake.
      std::string early = beast::buffers_to_string(buffer_.data());
      handle_websocket(std::move(stream_), std::move(early), parser_.release(), std::move(slot_),
                       answers_->identity.device_id, state_, limits_, budget_);
      return;
    }
    answer_ = http_answer(text(request.method_string()), text(request.target()), *answers_);
    stream_.expires_after(limits_.request_timeout);
    boost::asio::async_write(stream_, boost::asio::buffer(answer_),
                             [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  tcp::endpoint peer_;
  ConnectionSlot slot_;
  std::shared_ptr<const ServerAnswers> answers_;
  std::weak_ptr<P2PState> state_;
  ServerLimits limits_;
  std::shared_ptr<ByteBudget> budget_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::string answer_;
};

}  // namespace

void handle_connection(tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot,
                       std::shared_ptr<const ServerAnswers> answers, std::weak_ptr<P2PState> state,
                       const ServerLimits& limits, std::shared_ptr<ByteBudget> budget) {
  auto connection = std::make_shared<HttpConnection>(std::move(socket), peer, std::move(slot), std::move(answers),
                                                     std::move(state), limits, std::move(budget));
  // It starts once the accept loop, on the same thread, has gone on to the next accept.
  boost::asio::post(connection->executor(), [connection] { connection->run(); });
}

}  // namespace tovra::p2p
