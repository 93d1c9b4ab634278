#pragma once
// Open address databases by region id, and the ids in the order they were first loaded.
// Locked in this order when both are needed: connections, then loaded_regions.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sqlite.h"

namespace tovra::geocoding {

struct GeocodingState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::geocoding::GeocodingState";

  std::mutex connections_mutex;
  std::map<std::string, sqlite::Connection> connections;

  std::mutex loaded_regions_mutex;
  std::vector<std::string> loaded_regions;
};

}  // namespace tovra::geocoding
