#pragma once
// Session keys that the interface registers for QR pairing and that a sending device presents
// on its WebSocket connection. Keys live in memory only; expired ones go at the next purge.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::p2p {

class P2PState;

inline constexpr std::uint64_t kDefaultKeyLifetimeSeconds = 300;

// now + seconds × 1000, saturating at the largest expiry instead of wrapping into the past.
std::uint64_t key_expiry(std::uint64_t now, std::optional<std::uint64_t> expires_in_seconds);

// Removes every key whose expiry is at or before `now`.
void purge_expired(std::map<std::string, std::uint64_t>& sessions, std::uint64_t now);

// Byte equality whose time depends on neither where the texts differ nor what they hold.
bool keys_equal(std::string_view a, std::string_view b);

// Whether `key` is registered and unexpired at `now`. An empty key never is, and is refused
// without taking the lock; otherwise the expired keys are purged first. Every registered key is
// compared, so the time taken does not tell how close a guess came.
bool authenticate(P2PState& state, std::string_view key, std::uint64_t now);

}  // namespace tovra::p2p
