#include "p2p/avahi_library.h"

namespace tovra::p2p {

const Result<AvahiLibrary>& avahi_library() {
  static const Result<AvahiLibrary> library = lazy::load<AvahiLibrary>(
      "libavahi-client.so.3", [](lazy::Binder& binder, AvahiLibrary& table) { TOVRA_AVAHI_FUNCTIONS(TOVRA_LAZY_BIND) });
  return library;
}

}  // namespace tovra::p2p
