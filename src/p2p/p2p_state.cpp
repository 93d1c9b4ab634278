#include "p2p/p2p_state.h"

#include <chrono>

#include "p2p/discovery.h"
#include "p2p/peer_io.h"
#include "p2p/peer_server.h"

namespace tovra::p2p {

P2PStateInner::P2PStateInner() = default;
P2PStateInner::~P2PStateInner() = default;

P2PState::P2PState() = default;

P2PState::~P2PState() {
  std::unique_ptr<Discovery> discovery;
  std::shared_ptr<PeerServer> server;
  {
    std::lock_guard lock(mutex);
    discovery = std::move(inner->mdns_daemon);
    if (discovery) discovery->stop_under_lock();
    server = std::move(inner->server_task);
  }
  discovery.reset();
  if (server) server->stop();
  std::lock_guard lock(io_mutex_);
  if (io_) io_->shutdown();
}

std::shared_ptr<PeerIo> P2PState::connection_io() {
  std::lock_guard lock(io_mutex_);
  if (!io_) io_ = PeerIo::create();
  return io_;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tovra::p2p
