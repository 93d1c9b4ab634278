#pragma once
// Peer sharing's state: one inner state behind one lock, shared by the nine commands, the peer
// server's connections and the mDNS browse loop. It starts empty: no identity, no family group,
// no registry, no peers, no session keys, no server or discovery and no bound port (so the server
// counts as not running).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/guarded.h"
#include "framework/result.h"
#include "p2p/local_peer.h"
#include "p2p/server_limits.h"

namespace tovra {
class Runtime;
}

namespace tovra::p2p {

class PeerServer;
class PeerIo;
class Discovery;

struct P2PStateInner {
  P2PStateInner();
  ~P2PStateInner();

  std::string device_id;
  std::string device_name;
  std::optional<std::string> family_group_id;
  // The running mDNS registry and its browse loop: discovery runs while this is set.
  std::unique_ptr<Discovery> mdns_daemon;
  std::map<std::string, LocalPeer> peers;         // by device id
  std::map<std::string, std::uint64_t> sessions;  // session key -> expiry, ms since the epoch
  std::shared_ptr<PeerServer> server_task;
  std::optional<std::uint16_t> server_port;  // none: the server is not running
};

class P2PState {
 public:
  static constexpr std::string_view kTypeName = "tovra_maps_macos::p2p::P2PState";

  P2PState();
  ~P2PState();
  P2PState(const P2PState&) = delete;
  P2PState& operator=(const P2PState&) = delete;

  Guarded<P2PStateInner> inner;

  // Bounds of the peer server (request time, sessions, connections, buffered bytes). Read when a
  // server starts (the byte budget when the first one starts); tests lower them.
  Guarded<ServerLimits> limits;

  // The tasks that carry accepted connections; they outlive a stopped server, so transfers in
  // progress go on to their end. Created on first use, on `runtime`.
  Result<std::shared_ptr<PeerIo>> connection_io(Runtime& runtime);
  // The same once created; null before.
  std::shared_ptr<PeerIo> connections();

 private:
  Guarded<std::shared_ptr<PeerIo>> io_;
};

// Milliseconds since the Unix epoch on the wall clock; 0 when the clock stands before the epoch.
std::uint64_t now_ms();

}  // namespace tovra::p2p
