#pragma once
// Peer sharing's state: a shared handle to the inner state behind one lock that may be held
// across waits. It starts empty: no identity, no family group, no daemon, no peers, no session
// keys, no server or discovery task and no bound port (so the server counts as not running).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace tovra::p2p {

struct P2PStateInner {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> family_group_id;
  std::map<std::string, Json> discovered_peers;              // LocalPeer records by device id
  std::map<std::string, std::uint64_t> session_keys;         // key -> expiry, ms since the epoch
  std::optional<std::uint16_t> server_port;
  bool discovery_running = false;
};

struct P2PState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::p2p::P2PState";

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<P2PStateInner> inner = std::make_shared<P2PStateInner>();
};

}  // namespace tovra::p2p
