#pragma once
// OpenSSL's libcrypto, opened the first time something is hashed or checked (see
// framework/lazy_library.h): start-up hashes nothing, and libcrypto is one of the largest
// libraries to relocate.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "framework/lazy_library.h"

// clang-format off
#define TOVRA_CRYPTO_FUNCTIONS(X) \
  X(EVP_MD_CTX_new) \
  X(EVP_MD_CTX_free) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestUpdate) \
  X(EVP_DigestFinal_ex) \
  X(EVP_Digest) \
  X(EVP_sha256) \
  X(EVP_blake2b512) \
  X(EVP_PKEY_new_raw_public_key) \
  X(EVP_PKEY_free) \
  X(EVP_DigestVerifyInit) \
  X(EVP_DigestVerify) \
  X(SHA256) \
  X(CRYPTO_memcmp)
// clang-format on

namespace tovra::crypto {

struct Library {
  TOVRA_CRYPTO_FUNCTIONS(TOVRA_LAZY_SLOT)
};

// libcrypto, opened on the first call (from any thread), or why it could not be.
const Result<Library>& library();

}  // namespace tovra::crypto
