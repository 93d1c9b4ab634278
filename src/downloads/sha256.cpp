/*
 * Computes a SHA-256 digest with OpenSSL functions reached through a shared library object that
 * may have failed to load. Construction starts the digest, update feeds it block after block, and
 * hex_digest finishes it, so that call comes last and once per object.
 */
#include "downloads/sha256.h"

#include <stdexcept>

#include "framework/crypto_library.h"

namespace tovra::downloads {

struct Sha256::Impl {
  // Only a reference is kept, so the library object must outlive the digest.
  explicit Impl(const crypto::Library& lib) : lib(lib), ctx(lib.EVP_MD_CTX_new()) {}
  ~Impl() { lib.EVP_MD_CTX_free(ctx); }
  const crypto::Library& lib;
  EVP_MD_CTX* ctx;
};

Result<void> Sha256::available() {
  const auto& lib = crypto::library();
  if (!lib) return fail(lib.error());
  return {};
}

Sha256::Sha256() {
  const auto& lib = crypto::library();
  if (!lib) throw std::runtime_error("SHA-256 is not available: " + lib.error());
  impl_ = std::make_unique<Impl>(*lib);
  // When this throws, impl_ is already set, so its destructor frees the context.
  if (!impl_->ctx || lib->EVP_DigestInit_ex(impl_->ctx, lib->EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { impl_->lib.EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  impl_->lib.EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // A byte 0xA7 gives 'a' here, then '7' below.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace tovra::downloads
