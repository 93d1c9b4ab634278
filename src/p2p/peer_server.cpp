#include "p2p/peer_server.h"

#include <cerrno>

#include <boost/asio/strand.hpp>

#include "framework/log.h"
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

}  // namespace

Result<std::shared_ptr<PeerServer>> PeerServer::bind(std::uint16_t port) {
  std::shared_ptr<PeerServer> server(new PeerServer());
  boost::system::error_code ec;
  auto& acceptor = server->acceptor_;
  tcp::endpoint endpoint(tcp::v4(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return fail("Failed to bind: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) {
    acceptor.close();
    return fail("Failed to get port: " + ec.message());
  }
  server->port_ = local.port();
  return server;
}

PeerServer::~PeerServer() { stop(); }

Result<void> PeerServer::start(Runtime& runtime, ServerIdentity identity, std::weak_ptr<P2PState> state,
                               ServerLimits limits, std::shared_ptr<PeerIo> connections,
                               std::function<void()> on_ended) {
  identity_ = std::move(identity);
  state_ = std::move(state);
  limits_ = limits;
  connections_ = std::move(connections);
  on_ended_ = std::move(on_ended);
  accept_next();
  auto started = runtime.start(Lane::Service, [self = shared_from_this()](const CancelToken& token) {
    // Quit sets the token: the loop ends as for a stop.
    auto quit = token.on_cancel([self] {
      self->stopping_ = true;
      self->accept_io_.stop();
    });
    log::info(kLogTarget, "P2P server started on port {}", self->port_);
    self->accept_io_.run();
    // The loop's own thread, now that nothing else uses the listener: no port left open at quit.
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  if (!started) {
    stop();
    return fail(started.error());
  }
  task_ = std::move(*started);
  return {};
}

void PeerServer::stop() {
  stopping_ = true;
  accept_io_.stop();
  if (task_) task_->join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void PeerServer::accept_next() {
  // Each connection gets a strand of its own on the connection threads.
  acceptor_.async_accept(
      asio::make_strand(connections_->io()),
      [this](const boost::system::error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void PeerServer::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    log::error(kLogTarget, "P2P server accept error: {}", ec.message());
    if (transient(ec)) {
      retry_timer_.expires_after(kAcceptRetryPause);
      retry_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
        if (!wait_ec && !stopping_) accept_next();
      });
      return;
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (on_ended_) on_ended_();
    return;
  }
  boost::system::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  auto slot = peer_ec ? std::nullopt : connections_->admit(peer.address().to_string(), limits_);
  if (!slot) {
    // Over a cap (or gone already): the connection is closed at once, the listener keeps going.
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    handle_connection(std::move(socket), std::move(*slot), identity_, state_, limits_, connections_->budget());
  }
  accept_next();
}

}  // namespace tovra::p2p
