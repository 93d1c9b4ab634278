// get_p2p_qr_pairing_data and add_p2p_peer_from_qr.
#include "framework/app.h"
#include "p2p/command_bodies.h"
#include "p2p/local_addresses.h"
#include "p2p/p2p_state.h"
#include "p2p/records.h"
#include "p2p/session_keys.h"

namespace tovra::p2p {

// Registers the caller's key as a session and returns what the other device needs to connect. The
// lock is held from the port check onwards, so the port, the identity and the registered key
// belong to one state.
Result<OrderedJson> get_p2p_qr_pairing_data(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  auto options = TRY(inv.arg<QRPairingOptions>("options"));
  auto inner = state->inner.lock();
  if (!inner->server_port) return fail("Server is not running");
  auto now = now_ms();
  purge_expired(inner->sessions, now);
  auto expires_at = key_expiry(now, options.expires_in_seconds);
  // A key already present gets the new expiry instead of a second entry.
  inner->sessions[options.session_key] = expires_at;
  OrderedJson out = OrderedJson::object();
  out["deviceId"] = inner->device_id;
  out["deviceName"] = inner->device_name;
  out["addresses"] = get_local_addresses();
  out["port"] = *inner->server_port;
  out["sessionKey"] = options.session_key;
  out["familyGroupId"] = inner->family_group_id ? OrderedJson(*inner->family_group_id) : OrderedJson(nullptr);
  out["expiresAt"] = expires_at;
  return out;
}

Result<OrderedJson> add_p2p_peer_from_qr(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  auto data = TRY(inv.arg<QRPairingInput>("data"));
  LocalPeer peer;
  peer.device_id = std::move(data.device_id);
  peer.device_name = std::move(data.device_name);
  peer.addresses = data.addresses.value_or(std::vector<std::string>{});
  peer.ip_address = data.ip_address          ? *data.ip_address
                    : peer.addresses.empty() ? std::string()
                                             : peer.addresses.front();
  peer.port = data.port;
  peer.family_group_id = std::move(data.family_group_id);
  peer.device_type = "unknown";
  peer.last_seen = now_ms();
  peer.session_key = std::move(data.session_key);
  auto inner = state->inner.lock();
  // Stored as a copy, since the event below still reads the record; an earlier entry of the same
  // device id is replaced whole.
  inner->peers[peer.device_id] = peer;
  inv.app().emit("p2p:peer-discovered", to_ordered(Json{{"peer", peer.to_value()}}));
  return to_ordered(Json{{"success", true}});
}

}  // namespace tovra::p2p
