#pragma once
// Loading address databases and searching them, forward (text to addresses) and reverse
// (coordinate to the nearest address).
#include <cstdint>
#include <optional>
#include <string>

#include "framework/json.h"
#include "framework/result.h"
#include "geocoding/geocoding_state.h"

namespace tovra::geocoding {

// Opens the database at `db_path` (used unchanged), checks it has an `addresses` table and
// stores it under `region_id`, replacing an earlier connection of that region.
Result<void> load_region(GeocodingState& state, const std::string& region_id, const std::string& db_path);

// Addresses whose street, city or postal code contains `query` (case-insensitive; % and _ act
// as wildcards), from one region or from every loaded region in load order; at most `limit`.
Result<OrderedJson> geocode_address(GeocodingState& state, const std::string& query,
                                    const std::optional<std::string>& region_id, std::uint32_t limit);

// The address nearest to the point within 0.01 degree in latitude and longitude.
Result<OrderedJson> reverse_geocode(GeocodingState& state, double lat, double lon);

}  // namespace tovra::geocoding
