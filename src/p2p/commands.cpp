/*
 * Binds the command names to their bodies in one constant table and hands it out as a span.
 */
#include "p2p/commands.h"

#include "p2p/command_bodies.h"

namespace tovra::p2p {
namespace {

// Each row pairs a name with the body of the same name, wrapped by answer_from; a further command
// needs a row here and a declaration in command_bodies.h.
const CommandSpec kCommands[] = {
    {"start_p2p_server", CommandKind::Async, answer_from<start_p2p_server>},
    {"stop_p2p_server", CommandKind::Async, answer_from<stop_p2p_server>},
    {"is_p2p_server_running", CommandKind::Async, answer_from<is_p2p_server_running>},
    {"get_p2p_local_addresses", CommandKind::Async, answer_from<get_p2p_local_addresses>},
    {"get_p2p_qr_pairing_data", CommandKind::Async, answer_from<get_p2p_qr_pairing_data>},
    {"add_p2p_peer_from_qr", CommandKind::Async, answer_from<add_p2p_peer_from_qr>},
    {"start_p2p_discovery", CommandKind::Async, answer_from<start_p2p_discovery>},
    {"stop_p2p_discovery", CommandKind::Async, answer_from<stop_p2p_discovery>},
    {"get_p2p_discovered_peers", CommandKind::Async, answer_from<get_p2p_discovered_peers>},
};

}  // namespace

// The span views static storage, so it stays valid after the call and copies nothing.
std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::p2p
