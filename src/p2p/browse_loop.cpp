/*
 * Merges the sightings of each service instance into one announcement, and turns that into a peer
 * in the shared state plus an event to the listener. run takes events from the channel on one
 * thread, apply sends them to on_resolved or on_removed, and refresh renews the time stamps in
 * between. The peers and stopped_ are shared with other threads and need the state's lock. The
 * state is held weakly: once it is gone, the handlers still keep announced_ up to date but report
 * nothing.
 */
#include "p2p/browse_loop.h"

#include <algorithm>

#include "framework/log.h"
#include "p2p/log_target.h"
#include "p2p/p2p_state.h"

namespace tovra::p2p {
namespace {

constexpr std::string_view kUnknownName = "Unknown";
constexpr std::string_view kDesktop = "desktop";

// Decides whether a repeated resolution is news: a difference in one of these fields makes
// on_resolved store and emit the peer again. last_seen is left out because it moves with the
// clock.
bool same_except_seen(const LocalPeer& a, const LocalPeer& b) {
  return a.device_id == b.device_id && a.device_name == b.device_name && a.ip_address == b.ip_address &&
         a.addresses == b.addresses && a.port == b.port && a.family_group_id == b.family_group_id &&
         a.public_key == b.public_key && a.device_type == b.device_type && a.session_key == b.session_key;
}

}  // namespace

BrowseLoop::BrowseLoop(std::string own_device_id, std::optional<std::string> family_filter,
                       std::weak_ptr<P2PState> state, EmitEvent emit)
    : own_device_id_(std::move(own_device_id)),
      family_filter_(std::move(family_filter)),
      state_(std::move(state)),
      emit_(std::move(emit)) {}

void BrowseLoop::run(EventChannel& channel, std::chrono::milliseconds refresh_every) {
  auto next_refresh = std::chrono::steady_clock::now() + refresh_every;
  for (;;) {
    auto wait = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           next_refresh - std::chrono::steady_clock::now()));
    auto received = channel.receive(wait);
    if (auto* closed = std::get_if<EventChannel::Closed>(&received)) {
      log::info(kLogTarget, "mDNS browse ended: {}", closed->reason);
      return;
    }
    if (auto* event = std::get_if<BrowseEvent>(&received)) apply(*event);
    // Checked after events as well as after timeouts, so a steady stream of events cannot hold the
    // refresh back.
    if (std::chrono::steady_clock::now() >= next_refresh) {
      refresh(now_ms());
      next_refresh = std::chrono::steady_clock::now() + refresh_every;
    }
  }
}

void BrowseLoop::apply(const BrowseEvent& event) {
  std::visit(
      [this](const auto& e) {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, ServiceResolved>)
          on_resolved(e);
        else
          on_removed(e);
      },
      event);
}

void BrowseLoop::on_resolved(const ServiceResolved& service) {
  std::string device_id = txt_value(service.txt, "deviceId").value_or("");
  auto family = txt_value(service.txt, "familyGroupId");
  // With a filter set, an announcement without a family group fails too, since an empty optional
  // differs from a filled one.
  if (device_id.empty() || device_id == own_device_id_ || (family_filter_ && family != family_filter_)) {
    // An instance that no longer qualifies (it moved to another family group, say) counts as
    // withdrawn here.
    on_removed(ServiceRemoved{service.instance, service.interface, service.protocol});
    return;
  }

  auto& announcement = announced_[service.instance];
  // The instance name now speaks for another device, so addresses gathered for the former one must
  // not end up in its peer.
  if (announcement.device_id != device_id) announcement.sources.clear();
  announcement.device_id = device_id;
  announcement.sources[{service.interface, service.protocol}] = service;

  LocalPeer peer;
  peer.device_id = device_id;
  peer.device_name = txt_value(service.txt, "deviceName").value_or(std::string(kUnknownName));
  peer.device_type = txt_value(service.txt, "deviceType").value_or(std::string(kDesktop));
  peer.family_group_id = std::move(family);
  peer.public_key = txt_value(service.txt, "publicKey");
  // Sources come in order of interface, then protocol: (2, 0) precedes (3, 0), so its address
  // becomes ip_address, and the same text from both is listed once.
  for (const auto& [source, resolved] : announcement.sources)
    if (!resolved.address.empty() &&
        std::find(peer.addresses.begin(), peer.addresses.end(), resolved.address) == peer.addresses.end())
      peer.addresses.push_back(resolved.address);
  peer.ip_address = peer.addresses.empty() ? std::string() : peer.addresses.front();
  peer.port = service.port;
  peer.last_seen = now_ms();

  auto state = state_.lock();
  if (!state) return;
  {
    auto inner = state->inner.lock();
    if (stopped_) return;
    auto& peers = inner->peers;
    auto known = peers.find(device_id);
    // A new address from a second interface makes an unpaired peer differ, so it is replaced and
    // emitted again as discovered.
    if (known != peers.end() && (known->second.session_key || same_except_seen(known->second, peer))) {
      // Still there; a peer paired by QR code keeps its key and the addresses its code gave.
      known->second.last_seen = peer.last_seen;
      return;
    }
    peers[device_id] = peer;
  }
  emit_("p2p:peer-discovered", Json{{"peer", peer.to_value()}});
  log::info(kLogTarget, "mDNS peer discovered: {} at {}:{}", peer.device_name, peer.ip_address, peer.port);
}

void BrowseLoop::on_removed(const ServiceRemoved& service) {
  auto found = announced_.find(service.instance);
  if (found == announced_.end()) return;
  // An instance seen on (2, 0) and (2, 1) outlives the loss of (2, 0); its peer can go only with
  // the last source.
  found->second.sources.erase({service.interface, service.protocol});
  if (!found->second.sources.empty()) return;
  // Taken out before the erase, which invalidates found.
  std::string device_id = std::move(found->second.device_id);
  announced_.erase(found);
  // Another instance may announce the same device (a renamed announcement, say).
  for (const auto& [instance, other] : announced_)
    if (other.device_id == device_id) return;

  auto state = state_.lock();
  if (!state) return;
  {
    auto inner = state->inner.lock();
    if (stopped_) return;
    auto& peers = inner->peers;
    auto known = peers.find(device_id);
    if (known == peers.end() || known->second.session_key) return;
    peers.erase(known);
  }
  emit_("p2p:peer-lost", Json{{"deviceId", device_id}});
  log::info(kLogTarget, "mDNS peer lost: {}", device_id);
}

void BrowseLoop::refresh(std::uint64_t now) {
  if (announced_.empty()) return;
  auto state = state_.lock();
  if (!state) return;
  auto inner = state->inner.lock();
  if (stopped_) return;
  for (const auto& [instance, announcement] : announced_) {
    // Looked up with find because operator[] would insert an empty peer for a device that is not
    // in the map.
    auto known = inner->peers.find(announcement.device_id);
    if (known != inner->peers.end()) known->second.last_seen = now;
  }
}

}  // namespace tovra::p2p
