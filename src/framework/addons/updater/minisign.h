#pragma once
// Minisign signatures (Ed25519): the public key file and the signature file of the minisign
// tool. A signature holds the file's signature ("Ed": over the bytes, "ED": over their BLAKE2b-512
// hash) and a global signature over that signature and the trusted comment; both must verify.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra::addons::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key file's text ("untrusted comment: ...\n<base64>\n") or its base64 line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// `signature_text` is the signature file's text.
Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_text);

// BLAKE2b-512 of a file as it is written, for verify_hashed.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, size_t size);
  Result<std::string> digest();  // once

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Verifies a file that was hashed while it was written, without holding it in memory: "ED"
// signatures sign the hash; "Ed" signatures sign the bytes themselves, which `contents` then
// gives (a mapping of the file, say).
Result<void> verify_hashed(const PublicKey& key, std::string_view blake2b512, std::string_view signature_text,
                           const std::function<Result<std::string_view>()>& contents);

}  // namespace tovra::addons::minisign
