#pragma once
// Peer sharing's nine commands: the peer server, QR pairing, local addresses and discovery.
#include <span>

#include "framework/command.h"

namespace tovra::p2p {

std::span<const CommandSpec> commands();

}  // namespace tovra::p2p
