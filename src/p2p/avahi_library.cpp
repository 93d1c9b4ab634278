/*
 * Expands the Avahi function list into the loader behind `avahi_library()`.
 */
#include "p2p/avahi_library.h"

namespace tovra::p2p {

TOVRA_LAZY_LIBRARY(AvahiLibrary, avahi_library, "libavahi-client.so.3", TOVRA_AVAHI_FUNCTIONS)

}  // namespace tovra::p2p
