#pragma once
// The routing commands: init_routing, is_routing_ready, shutdown_routing, get_route and
// get_available_routing_regions.
#include <span>

#include "framework/command.h"

namespace tovra::routing {

inline constexpr std::string_view kLogTarget = "tovra_maps_macos::routing";

std::span<const CommandSpec> commands();

}  // namespace tovra::routing
