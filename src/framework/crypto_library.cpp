/*
 * Defines library() by applying the header's function list to libcrypto.so.3.
 */
#include "framework/crypto_library.h"

namespace tovra::crypto {

TOVRA_LAZY_LIBRARY(Library, library, "libcrypto.so.3", TOVRA_CRYPTO_FUNCTIONS)

}  // namespace tovra::crypto
