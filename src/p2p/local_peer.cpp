/*
 * Builds the JSON of a peer record through one template, so both public forms hold the same
 * members and differ only in the key order their JSON type gives.
 */
#include "p2p/local_peer.h"

namespace tovra::p2p {
namespace {

template <class J>
J optional_text(const std::optional<std::string>& text) {
  // Each branch names J because the conditional needs one common type; an empty string stays a
  // string, and only an absent one turns into null.
  return text ? J(*text) : J(nullptr);
}

template <class J>
J peer_json(const LocalPeer& p) {
  J out = J::object();
  out["deviceId"] = p.device_id;
  out["deviceName"] = p.device_name;
  out["ipAddress"] = p.ip_address;
  out["addresses"] = p.addresses;
  out["port"] = p.port;
  out["familyGroupId"] = optional_text<J>(p.family_group_id);
  out["publicKey"] = optional_text<J>(p.public_key);
  out["deviceType"] = p.device_type;
  out["lastSeen"] = p.last_seen;
  if (p.session_key) out["sessionKey"] = *p.session_key;
  return out;
}

}  // namespace

OrderedJson LocalPeer::to_json() const { return peer_json<OrderedJson>(*this); }

Json LocalPeer::to_value() const { return peer_json<Json>(*this); }

}  // namespace tovra::p2p
