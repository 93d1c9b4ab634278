#pragma once
// The bodies of the nine commands; each answers its Result when it ends.
#include "framework/invocation.h"

namespace tovra::p2p {

Result<OrderedJson> start_p2p_server(const Invocation& inv);
Result<OrderedJson> stop_p2p_server(const Invocation& inv);
Result<OrderedJson> is_p2p_server_running(const Invocation& inv);
Result<OrderedJson> get_p2p_local_addresses(const Invocation& inv);
Result<OrderedJson> get_p2p_qr_pairing_data(const Invocation& inv);
Result<OrderedJson> add_p2p_peer_from_qr(const Invocation& inv);
Result<OrderedJson> start_p2p_discovery(const Invocation& inv);
Result<OrderedJson> stop_p2p_discovery(const Invocation& inv);
Result<OrderedJson> get_p2p_discovered_peers(const Invocation& inv);

}  // namespace tovra::p2p
