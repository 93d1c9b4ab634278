#pragma once
// The peer server: one TCP port carrying /health, /info, the fixed 404 and WebSocket transfers
// on /transfer. Its accept loop is a task on the run time's service lane that a stop or quit ends
// at once; accepted connections run on the state's connection tasks and outlive the server.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/result.h"
#include "framework/runtime.h"
#include "p2p/peer_io.h"
#include "p2p/server_limits.h"

namespace tovra::p2p {

class P2PState;

// What every connection of one server knows: copies taken when the server started.
struct ServerIdentity {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> family_group_id;
  std::uint16_t port = 0;
};

class PeerServer : public std::enable_shared_from_this<PeerServer> {
 public:
  // Binds 0.0.0.0:`port` (0: any free port) with address reuse. Errors are
  // "Failed to bind: {}" or "Failed to get port: {}" with the system's text.
  static Result<std::shared_ptr<PeerServer>> bind(std::uint16_t port);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts the accept loop as a task on `runtime`; the task holds the server until the loop ends.
  // `on_ended` runs on the loop's task when an accept fails for good (the listener is closed by
  // then); it is not called for a stop. An error (and the listener closed) when the run time
  // takes no more work.
  Result<void> start(Runtime& runtime, ServerIdentity identity, std::weak_ptr<P2PState> state, ServerLimits limits,
                     std::shared_ptr<PeerIo> connections, std::function<void()> on_ended);
  // Ends the accept loop at once, waits for it (unless called from it) and closes the listener.
  // Connections already accepted go on.
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  PeerServer() = default;
  void accept_next();
  void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context accept_io_;
  boost::asio::ip::tcp::acceptor acceptor_{accept_io_};
  boost::asio::steady_timer retry_timer_{accept_io_};
  std::uint16_t port_ = 0;
  ServerIdentity identity_;
  std::weak_ptr<P2PState> state_;
  ServerLimits limits_;
  std::shared_ptr<PeerIo> connections_;
  std::function<void()> on_ended_;
  std::atomic<bool> stopping_{false};
  std::optional<Task> task_;
};

// Handles one accepted connection: reads the request head within the limits, answers /health,
// /info or the 404, or hands a WebSocket upgrade on /transfer to the transfer session.
void handle_connection(boost::asio::ip::tcp::socket socket, ConnectionSlot slot, const ServerIdentity& identity,
                       std::weak_ptr<P2PState> state, const ServerLimits& limits, std::shared_ptr<ByteBudget> budget);

}  // namespace tovra::p2p
