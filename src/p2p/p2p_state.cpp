/*
 * Creates the connection I/O on first demand and takes peer sharing down in a fixed order:
 * discovery and the server are moved out of the locked state and ended, and the I/O that carries
 * accepted connections goes last.
 */
#include "p2p/p2p_state.h"

#include <chrono>

#include "p2p/discovery.h"
#include "p2p/peer_io.h"
#include "p2p/peer_server.h"

namespace tovra::p2p {

// Defined here, where Discovery is a complete type, as the unique_ptr member needs for its
// deletion.
P2PStateInner::P2PStateInner() = default;
P2PStateInner::~P2PStateInner() = default;

P2PState::P2PState() = default;

P2PState::~P2PState() {
  std::unique_ptr<Discovery> discovery;
  std::shared_ptr<PeerServer> server;
  {
    auto locked = inner.lock();
    discovery = std::move(locked->mdns_daemon);
    if (discovery) discovery->stop_under_lock();
    server = std::move(locked->server_task);
  }
  discovery.reset();
  if (server) server->stop();
  io_.with([](std::shared_ptr<PeerIo>& io) {
    if (io) io->shutdown();
  });
}

Result<std::shared_ptr<PeerIo>> P2PState::connection_io(Runtime& runtime) {
  auto settings = limits.copy();
  return io_.with([&](std::shared_ptr<PeerIo>& io) -> Result<std::shared_ptr<PeerIo>> {
    // A failed create leaves the pointer null, so a later call tries again.
    if (!io) io = TRY(PeerIo::create(runtime, settings));
    return io;
  });
}

std::shared_ptr<PeerIo> P2PState::connections() { return io_.copy(); }

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tovra::p2p
