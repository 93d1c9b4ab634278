#pragma once
// The address databases lying in the address-data folder, as get_available_address_regions
// lists them.
#include <filesystem>
#include <string_view>

#include "framework/json.h"
#include "geocoding/geocoding_state.h"

namespace tovra::geocoding {

// Two-letter postal code of a lower-case state name with underscores ("new_york"), or empty.
std::string_view state_code(std::string_view state_name);

// One entry per *.sqlite file of `folder`, in the file system's order; an empty array when the
// folder is missing or unreadable.
OrderedJson list_address_regions(const std::filesystem::path& folder, GeocodingState& state);

}  // namespace tovra::geocoding
