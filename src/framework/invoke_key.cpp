/*
 * Makes a random hex key, writes it into scripts and compares candidates with it.
 */
#include "framework/invoke_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tovra {

void fill_random(void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t have = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it already has.
  while (have < size) {
    ssize_t n = ::getrandom(bytes + have, size - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    have += static_cast<std::size_t>(n);
  }
}

InvokeKey InvokeKey::generate() {
  std::uint8_t raw[16];
  fill_random(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto b : raw) {
    // High half first: byte 0x3f becomes "3f", so 16 bytes give 32 digits.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return InvokeKey(std::move(text));
}

std::string InvokeKey::fill(std::string script) const {
  for (auto at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at)) {
    script.replace(at, kPlaceholder.size(), value_);
    at += value_.size();
  }
  return script;
}

bool InvokeKey::matches(std::string_view candidate) const {
  if (candidate.size() != value_.size()) return false;
  unsigned char differ = 0;
  // Differences are gathered with OR and there is no early exit, so the loop's length does not
  // depend on where the first mismatch is.
  for (std::size_t i = 0; i < value_.size(); ++i) differ |= static_cast<unsigned char>(candidate[i] ^ value_[i]);
  return differ == 0;
}

}  // namespace tovra
