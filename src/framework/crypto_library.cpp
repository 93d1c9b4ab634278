#include "framework/crypto_library.h"

namespace tovra::crypto {

const Result<Library>& library() {
  static const Result<Library> opened = lazy::load<Library>(
      "libcrypto.so.3", [](lazy::Binder& binder, Library& table) { TOVRA_CRYPTO_FUNCTIONS(TOVRA_LAZY_BIND) });
  return opened;
}

}  // namespace tovra::crypto
