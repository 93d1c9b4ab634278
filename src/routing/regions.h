#pragma once
// What the routing-tiles folder holds: region folders and tile archives, with display names,
// sizes and whether each is loaded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"

namespace tovra::routing {

struct RoutingState;

// Display name of a region id: "_routing", "_valhalla" and "_tiles" removed; "usa_x_y" becomes
// "X Y, USA"; otherwise underscores become spaces; words capitalised.
std::string format_region_name(std::string_view id);

// Bytes of the regular files below `dir` (links are not followed below the top); 0 when `dir`
// is not a folder. Any folder or entry that cannot be read fails the whole computation.
Result<std::uint64_t> calculate_dir_size(const std::filesystem::path& dir);

// The elements of get_available_routing_regions for `tile_folder`, in listing order.
OrderedJson list_routing_regions(const std::filesystem::path& tile_folder, RoutingState& state);

}  // namespace tovra::routing
