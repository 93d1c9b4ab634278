#pragma once
// The option records of the peer-sharing commands. Each is read from an object by key or from
// an array of its field values in order, with the reasons users of the program know
// ("missing field `deviceId`", "invalid length 0, expected struct DiscoveryOptions with 1 element").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"

namespace tovra::p2p {

struct StartServerOptions {
  std::optional<std::uint16_t> port;
  std::string device_name;
  std::string device_id;
  std::optional<std::string> family_group_id;
  static Result<StartServerOptions> from_json(const Json& v);
};

struct DiscoveryOptions {
  std::optional<std::string> family_group_id;
  static Result<DiscoveryOptions> from_json(const Json& v);
};

struct QRPairingOptions {
  std::string session_key;
  std::optional<std::uint64_t> expires_in_seconds;
  static Result<QRPairingOptions> from_json(const Json& v);
};

struct QRPairingInput {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> ip_address;
  std::optional<std::vector<std::string>> addresses;
  std::uint16_t port = 0;
  std::string session_key;
  std::optional<std::string> family_group_id;
  static Result<QRPairingInput> from_json(const Json& v);
};

}  // namespace tovra::p2p
