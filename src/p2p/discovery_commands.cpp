// start_p2p_discovery, stop_p2p_discovery and get_p2p_discovered_peers.
#include "framework/app.h"
#include "framework/log.h"
#include "p2p/command_bodies.h"
#include "p2p/discovery.h"
#include "p2p/log_target.h"
#include "p2p/p2p_state.h"
#include "p2p/records.h"

namespace tovra::p2p {
namespace {

// Dumping through Json quotes and escapes the text: a filter of abc logs as Some("abc"), no filter
// as None.
std::string debug_form(const std::optional<std::string>& filter) {
  return filter ? fmt::format("Some({})", Json(*filter).dump()) : "None";
}

}  // namespace

Result<OrderedJson> start_p2p_discovery(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  auto options = TRY(inv.arg<DiscoveryOptions>("options"));
  std::weak_ptr<App> app = inv.app_handle();
  // Holding the app weakly keeps the loop from prolonging its life; events that come after its end
  // are dropped.
  EmitEvent emit = [app](std::string_view name, const Json& payload) {
    if (auto live = app.lock()) live->emit(name, to_ordered(Json(payload)));
  };
  // Declared outside the locked block, so that its destructor, which joins the loop, does not run
  // under the lock the loop may need.
  std::unique_ptr<Discovery> old;
  Result<OrderedJson> answer = OrderedJson(nullptr);
  {
    auto inner = state->inner.lock();
    old = std::move(inner->mdns_daemon);
    // The old session is stopped before the new one starts, so a failed start leaves no discovery
    // running.
    if (old) old->stop_under_lock();
    Announcement self{inner->device_id, inner->device_name, inner->family_group_id, inner->server_port.value_or(0)};
    auto started = Discovery::start(inv.app().runtime(), self, options.family_group_id, state, std::move(emit));
    if (!started) {
      answer = fail(started.error());
    } else {
      inner->mdns_daemon = std::move(*started);
      log::info(kLogTarget, "P2P discovery started (family filter: {})", debug_form(options.family_group_id));
    }
  }
  // The old loop may be waiting for the lock; it ends now that the lock is free.
  old.reset();
  return answer;
}

Result<OrderedJson> stop_p2p_discovery(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  std::unique_ptr<Discovery> old;
  {
    auto inner = state->inner.lock();
    old = std::move(inner->mdns_daemon);
    if (old) old->stop_under_lock();
    // The old loop was marked stopped under this same lock, so it cannot put a peer back after the
    // clear. Peers with a session key go as well.
    inner->peers.clear();
    log::info(kLogTarget, "P2P discovery stopped");
  }
  old.reset();
  return OrderedJson(nullptr);
}

Result<OrderedJson> get_p2p_discovered_peers(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  OrderedJson peers = OrderedJson::array();
  {
    auto inner = state->inner.lock();
    auto now = now_ms();
    // A peer seen 29999 ms ago is listed and one seen 30000 ms ago is not; it stays in the map and
    // is listed again once its stamp is renewed.
    for (const auto& [id, peer] : inner->peers)
      if (now - peer.last_seen < kFreshnessWindowMs) peers.push_back(peer.to_json());
  }
  OrderedJson out = OrderedJson::object();
  out["peers"] = std::move(peers);
  return out;
}

}  // namespace tovra::p2p
