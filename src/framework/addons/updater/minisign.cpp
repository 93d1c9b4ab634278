/*
 * Decides whether a file was signed with the private half of a given minisign key, leaving the
 * hashing and curve work to the crypto library. A caller parses the key, then either hands the
 * whole file to verify, or feeds it piece by piece to a Hasher and passes the digest to
 * verify_hashed, where both routes meet. If the library cannot be had, hashing and checking answer
 * with an error.
 */
#include "framework/addons/updater/minisign.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "framework/base64.h"
#include "framework/crypto_library.h"

namespace tovra::addons::minisign {
namespace {

// Blank lines are dropped, so the indexes callers use count non-empty lines: "a\r\n\nb" gives
// {"a", "b"}. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The caller has found the library (verify_hashed).
bool ed25519_verify(const std::uint8_t* key, std::string_view message, const std::uint8_t* signature) {
  const crypto::Library& lib = *crypto::library();
  EVP_PKEY* pkey = lib.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = lib.EVP_MD_CTX_new();
  // Ed25519 does its own hashing, hence no digest type and the one-shot verify call. Errors may
  // come back as negative numbers, so just 1 counts as a match.
  bool ok = ctx && lib.EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            lib.EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  // Freeing a null context is allowed, so this also serves the case where none could be made.
  lib.EVP_MD_CTX_free(ctx);
  lib.EVP_PKEY_free(pkey);
  return ok;
}

Result<std::string> blake2b512(std::string_view data) {
  const auto& lib = crypto::library();
  if (!lib) return fail(fmt::format("could not hash the update: {}", lib.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (lib->EVP_Digest(data.data(), data.size(), digest, &size, lib->EVP_blake2b512(), nullptr) != 1)
    return fail("could not hash the update");
  // The 64 raw bytes, not hex: this is the very message that an "ED" signature signs.
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view line;
  for (auto l : lines)
    if (!l.starts_with("untrusted comment:")) {
      line = l;
      break;
    }
  auto raw = base64_decode(line);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. Text with nothing but comment lines
  // leaves `line` empty and fails here too.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("invalid minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Without the library there is no context, and digest() says why.
Hasher::Hasher() : ctx_(nullptr) {
  const auto& lib = crypto::library();
  if (!lib) return;
  auto* ctx = lib->EVP_MD_CTX_new();
  // A failed init also leaves ctx_ null, so update() does nothing and digest() reports the error.
  if (ctx && lib->EVP_DigestInit_ex(ctx, lib->EVP_blake2b512(), nullptr) != 1) {
    lib->EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  ctx_ = ctx;
}

Hasher::~Hasher() {
  if (ctx_) crypto::library()->EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Hasher::update(const void* data, size_t size) {
  if (ctx_) crypto::library()->EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

Result<std::string> Hasher::digest() {
  if (const auto& lib = crypto::library(); !lib) return fail(fmt::format("could not hash the update: {}", lib.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx_ || crypto::library()->EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size) != 1)
    return fail("could not hash the update");
  return std::string(reinterpret_cast<char*>(digest), size);
}

Result<void> verify_hashed(const PublicKey& key, std::string_view blake2b512, std::string_view signature_text,
                           const std::function<Result<std::string_view>()>& contents) {
  if (const auto& lib = crypto::library(); !lib)
    return fail(fmt::format("could not check the update: {}", lib.error()));
  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail("invalid minisign signature");
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the
  // global one is a bare 64. The offsets below rely on these sizes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64)
    return fail("invalid minisign signature");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported minisign signature algorithm");
  // The key id is no proof, it just gives a clearer error than a failed signature check would.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the update is signed with another key than the configured one");
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature->data() + 10);
  std::string_view message = blake2b512;
  if (algorithm == "Ed") {
    auto bytes = contents();
    if (!bytes) return fail(bytes.error());
    message = *bytes;
  }
  if (!ed25519_verify(key.key.data(), message, sig)) return fail("the update's signature does not match its contents");
  // The global signature covers the 64 signature bytes followed by the comment's text, without its
  // 17-character prefix "trusted comment: ". This ties the comment to this one signature.
  std::string trusted = std::string(signature->substr(10, 64)) + std::string(lines[2].substr(17));
  if (!ed25519_verify(key.key.data(), trusted, reinterpret_cast<const std::uint8_t*>(global->data())))
    return fail("the update signature's trusted comment does not match");
  return {};
}

Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_text) {
  auto hashed = blake2b512(data);
  if (!hashed) return fail(hashed.error());
  // `data` is already in memory, so "Ed" signatures get the same view back without a copy.
  return verify_hashed(key, *hashed, signature_text, [data]() -> Result<std::string_view> { return data; });
}

}  // namespace tovra::addons::minisign
