#pragma once
// The record of one other device, as discovery or QR pairing learnt it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"

namespace tovra::p2p {

struct LocalPeer {
  std::string device_id;
  std::string device_name;
  std::string ip_address;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::optional<std::string> family_group_id;
  std::optional<std::string> public_key;
  std::string device_type;
  std::uint64_t last_seen = 0;
  std::optional<std::string> session_key;

  // Keys in field order; absent family group and public key are null, an absent session key
  // leaves its key out.
  OrderedJson to_json() const;
  // The same members with their keys in ascending order (event payloads).
  Json to_value() const;
};

}  // namespace tovra::p2p
