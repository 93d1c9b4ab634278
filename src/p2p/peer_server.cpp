#include "p2p/peer_server.h"

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/log.h"
#include "p2p/http_answers.h"
#include "p2p/log_target.h"

namespace tovra::p2p {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Errors after which the listener is still sound: out of descriptors or memory for a moment, or a
// peer that gave up before its connection was accepted.
bool transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The accepting, on the connections' I/O thread; each pending accept or retry holds it.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(PeerIo& connections, std::shared_ptr<Listener> listener, ServerIdentity identity,
             std::weak_ptr<P2PState> state, ServerLimits limits, std::function<void()> on_ended)
      : connections_(connections),
        listener_(std::move(listener)),
        retry_timer_(connections.io()),
        answers_(std::make_shared<const ServerAnswers>(std::move(identity))),
        state_(std::move(state)),
        limits_(limits),
        on_ended_(std::move(on_ended)) {}

  void accept_next() {
    // One thread runs the I/O, so a connection's handlers never run at once: no strand is needed.
    listener_->acceptor().async_accept(
        connections_.io(), [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
          self->on_accept(ec, std::move(socket));
        });
  }

 private:
  void on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (listener_->is_shut()) return listener_->close();
    if (ec) {
      log::error(kLogTarget, "P2P server accept error: {}", ec.message());
      if (transient(ec)) {
        retry_timer_.expires_after(kAcceptRetryPause);
        retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
          if (self->listener_->is_shut()) return self->listener_->close();
          if (!wait_ec) self->accept_next();
        });
        return;
      }
      listener_->close();
      if (on_ended_) on_ended_();
      return;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    auto slot = peer_ec ? std::nullopt : connections_.admit(peer.address().to_string(), limits_);
    if (!slot) {
      // Over a cap (or gone already): the connection is closed at once, the listener keeps going.
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      handle_connection(std::move(socket), peer, std::move(*slot), answers_, state_, limits_, connections_.budget());
    }
    accept_next();
  }

  PeerIo& connections_;  // runs this loop, so it outlives every call
  std::shared_ptr<Listener> listener_;
  asio::steady_timer retry_timer_;
  std::shared_ptr<const ServerAnswers> answers_;
  std::weak_ptr<P2PState> state_;
  ServerLimits limits_;
  std::function<void()> on_ended_;
};

}  // namespace

Result<std::shared_ptr<PeerServer>> PeerServer::bind(std::uint16_t port, std::shared_ptr<PeerIo> connections) {
  auto listener = TRY(connections->listener());
  boost::system::error_code ec;
  // Set up here, before any accept runs on the I/O thread: the post in start() hands it over.
  auto& acceptor = listener->acceptor();
  tcp::endpoint endpoint(tcp::v4(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  boost::system::error_code ignored;
  if (ec) {
    acceptor.close(ignored);
    return fail("Failed to bind: " + ec.message());
  }
  auto local = acceptor.local_endpoint(ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("Failed to get port: " + ec.message());
  }
  listener->opened();
  return std::shared_ptr<PeerServer>(new PeerServer(std::move(connections), std::move(listener), local.port()));
}

PeerServer::~PeerServer() { stop(); }

void PeerServer::start(ServerIdentity identity, std::weak_ptr<P2PState> state, ServerLimits limits,
                       std::function<void()> on_ended) {
  auto loop = std::make_shared<AcceptLoop>(*connections_, listener_, std::move(identity), std::move(state), limits,
                                           std::move(on_ended));
  // Quit before this runs shuts the listener, and the loop is dropped unrun.
  asio::post(connections_->io(), [loop, listener = listener_, port = port_] {
    if (listener->is_shut()) return listener->close();
    log::info(kLogTarget, "P2P server started on port {}", port);
    loop->accept_next();
  });
}

void PeerServer::stop() { listener_->shut(); }

}  // namespace tovra::p2p
