#pragma once
// The browse loop: turns what the mDNS registry reports into peers of the shared state and into
// the events "p2p:peer-discovered" and "p2p:peer-lost".
//
// The registry reports an instance once per interface and protocol and does not re-resolve it,
// so the loop merges the reports per instance and keeps `lastSeen` fresh while any of them still
// stands. An announcement is unauthenticated: it never changes a peer paired by QR code, and its
// withdrawal removes only the peer that it created.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/json.h"
#include "p2p/browse_events.h"

namespace tovra::p2p {

class P2PState;

using EmitEvent = std::function<void(std::string_view name, const Json& payload)>;

class BrowseLoop {
 public:
  BrowseLoop(std::string own_device_id, std::optional<std::string> family_filter, std::weak_ptr<P2PState> state,
             EmitEvent emit);

  // Receives and applies events until the channel closes; refreshes `lastSeen` of standing
  // announcements every `refresh_every`.
  void run(EventChannel& channel, std::chrono::milliseconds refresh_every);

  void apply(const BrowseEvent& event);
  // Sets `lastSeen` of every peer whose announcement still stands to `now`.
  void refresh(std::uint64_t now);

  // After this, nothing the loop still receives changes the state. Call with the state's lock held.
  void mark_stopped() { stopped_ = true; }

 private:
  void on_resolved(const ServiceResolved& service);
  void on_removed(const ServiceRemoved& service);

  struct Announcement {
    std::string device_id;
    std::map<std::pair<int, int>, ServiceResolved> sources;  // by interface and protocol
  };

  std::string own_device_id_;
  std::optional<std::string> family_filter_;
  std::weak_ptr<P2PState> state_;
  EmitEvent emit_;
  std::map<std::string, Announcement> announced_;  // by instance name; only the loop's thread uses it
  bool stopped_ = false;                           // guarded by the state's lock
};

}  // namespace tovra::p2p
