#pragma once
// Address search over per-region address databases: init_geocoding, geocode_address,
// reverse_geocode and get_available_address_regions.
#include <span>
#include <string_view>

#include "framework/command.h"

namespace tovra::geocoding {

inline constexpr std::string_view kLogTarget = "tovra_maps_macos::geocoding";

std::span<const CommandSpec> commands();

}  // namespace tovra::geocoding
