/*
 * Decides whether a key presented by a peer opens a session. Expiries are absolute times in
 * milliseconds, stored beside each key in the shared state; authenticate drops the expired ones
 * and compares the rest while it holds the state's lock.
 */
#include "p2p/session_keys.h"

#include <limits>

#include "framework/crypto_library.h"
#include "p2p/p2p_state.h"

namespace tovra::p2p {

std::uint64_t key_expiry(std::uint64_t now, std::optional<std::uint64_t> expires_in_seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = expires_in_seconds.value_or(kDefaultKeyLifetimeSeconds);
  // Checked before multiplying, because the product could wrap. With now = 1000 and no lifetime
  // given, 300 seconds become 300000 and the result is 301000.
  if (seconds > kMax / 1000) return kMax;
  std::uint64_t lifetime = seconds * 1000;
  if (lifetime > kMax - now) return kMax;
  return now + lifetime;
}

void purge_expired(std::map<std::string, std::uint64_t>& sessions, std::uint64_t now) {
  std::erase_if(sessions, [now](const auto& entry) { return entry.second <= now; });
}

bool keys_equal(std::string_view a, std::string_view b) {
  // Without libcrypto no key can be compared safely, so none is taken.
  const auto& opened = crypto::library();
  if (!opened) return false;
  const crypto::Library& lib = *opened;
  // Digests have one length, so neither the length nor the contents of a key shows in the time.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  lib.SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  lib.SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return lib.CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

bool authenticate(P2PState& state, std::string_view key, std::uint64_t now) {
  if (key.empty()) return false;
  std::optional<std::uint64_t> expiry;
  {
    auto inner = state.inner.lock();
    auto& sessions = inner->sessions;
    if (sessions.empty()) return false;
    purge_expired(sessions, now);
    // The loop has no early exit on a match; leaving it there would let the time reveal the key's
    // position.
    for (const auto& [registered, expires] : sessions)
      if (keys_equal(registered, key)) expiry = expires;
  }
  return expiry && *expiry > now;
}

}  // namespace tovra::p2p
