#pragma once
// The peer server: one TCP port carrying /health, /info, the fixed 404 and WebSocket transfers
// on /transfer. It accepts on the thread that serves the connections (the state's connection
// task on the service lane), so a request never waits for another thread to wake; a stop or
// quit ends the accepting at once, and accepted connections outlive the server.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "framework/result.h"
#include "p2p/peer_io.h"
#include "p2p/server_limits.h"

namespace tovra::p2p {

class P2PState;
struct ServerAnswers;

// What every connection of one server knows: copies taken when the server started.
struct ServerIdentity {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> family_group_id;
  std::uint16_t port = 0;
};

class PeerServer {
 public:
  // Binds 0.0.0.0:`port` (0: any free port) with address reuse, for accepting on the I/O of
  // `connections`. Errors are "Failed to bind: {}" or "Failed to get port: {}" with the system's
  // text, or the connections' own when the application is shutting down.
  static Result<std::shared_ptr<PeerServer>> bind(std::uint16_t port, std::shared_ptr<PeerIo> connections);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts accepting on the connections' I/O thread, where each connection is then served.
  // `on_ended` runs there when an accept fails for good (the listener is closed by then); it is
  // not called for a stop.
  void start(ServerIdentity identity, std::weak_ptr<P2PState> state, ServerLimits limits,
             std::function<void()> on_ended);
  // Stops accepting at once, from any thread: the port is free and refuses connections when this
  // returns. Connections already accepted go on.
  void stop();
  bool stopping() const { return listener_->is_shut(); }

 private:
  PeerServer(std::shared_ptr<PeerIo> connections, std::shared_ptr<Listener> listener, std::uint16_t port)
      : connections_(std::move(connections)), listener_(std::move(listener)), port_(port) {}

  std::shared_ptr<PeerIo> connections_;  // keeps the I/O that the listener belongs to
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
};

// Handles one accepted connection: reads the request head within the limits, answers /health,
// /info or the 404, or hands a WebSocket upgrade on /transfer to the transfer session.
void handle_connection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                       ConnectionSlot slot, std::shared_ptr<const ServerAnswers> answers, std::weak_ptr<P2PState> state,
                       const ServerLimits& limits, std::shared_ptr<ByteBudget> budget);

}  // namespace tovra::p2p
