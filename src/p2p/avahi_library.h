#pragma once
// libavahi-client, opened the first time the peer service announces or browses (see
// framework/lazy_library.h): it is not needed to start the program.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "framework/lazy_library.h"

// clang-format off
#define TOVRA_AVAHI_FUNCTIONS(X) \
  X(avahi_address_snprint) \
  X(avahi_alternative_service_name) \
  X(avahi_client_errno) \
  X(avahi_client_free) \
  X(avahi_client_get_state) \
  X(avahi_client_new) \
  X(avahi_entry_group_add_service_strlst) \
  X(avahi_entry_group_commit) \
  X(avahi_entry_group_get_client) \
  X(avahi_entry_group_is_empty) \
  X(avahi_entry_group_new) \
  X(avahi_entry_group_reset) \
  X(avahi_free) \
  X(avahi_is_valid_service_name) \
  X(avahi_is_valid_service_type_strict) \
  X(avahi_service_browser_get_client) \
  X(avahi_service_browser_new) \
  X(avahi_service_resolver_free) \
  X(avahi_service_resolver_get_client) \
  X(avahi_service_resolver_new) \
  X(avahi_strerror) \
  X(avahi_string_list_add_pair) \
  X(avahi_string_list_free) \
  X(avahi_string_list_get_next) \
  X(avahi_string_list_get_size) \
  X(avahi_string_list_get_text) \
  X(avahi_threaded_poll_free) \
  X(avahi_threaded_poll_get) \
  X(avahi_threaded_poll_lock) \
  X(avahi_threaded_poll_new) \
  X(avahi_threaded_poll_start) \
  X(avahi_threaded_poll_stop) \
  X(avahi_threaded_poll_unlock)
// clang-format on

namespace tovra::p2p {

struct AvahiLibrary {
  TOVRA_AVAHI_FUNCTIONS(TOVRA_LAZY_SLOT)
};

// libavahi-client (with libavahi-common, which it brings), opened on the first call (from any
// thread), or why it could not be.
const Result<AvahiLibrary>& avahi_library();

}  // namespace tovra::p2p
