/*
 * Turns the tile folder into the text the routing library is configured with, and refuses to
 * create an engine over a folder without tiles. init_routing runs the steps in order:
 * tile_dir_text gives the folder its written form, engine_configuration puts that into the fixed
 * template, the library parses the result, and create_engine_over_tiles looks for a tile before
 * asking for an engine. Nothing is kept between calls, so each init_routing sees the folder as it
 * is then.
 */
#include "routing/configuration.h"

#include <algorithm>
#include <system_error>

#include "framework/data_dir.h"
#include "framework/json.h"

namespace tovra::routing {
namespace {

// The tile folder goes where @TILE_DIR@ stands, as a complete JSON string.
constexpr std::string_view kTemplate = R"({
  "mjolnir": {
    "tile_dir": @TILE_DIR@,
    "tile_extract": "",
    "traffic_extract": "",
    "timezone": "",
    "transit_dir": "",
    "hierarchy": true,
    "shortcuts": true,
    "concurrency": 4
  },
  "additional_data": {
    "elevation": ""
  },
  "loki": {
    "actions": ["locate", "route", "sources_to_targets", "optimized_route", "isochrone", "trace_route", "trace_attributes", "transit_available", "expansion", "centroid", "status"],
    "use_connectivity": true,
    "service_defaults": {
      "minimum_reachability": 50,
      "radius": 0,
      "search_cutoff": 35000,
      "node_snap_tolerance": 5,
      "street_side_tolerance": 5,
      "street_side_max_distance": 1000,
      "heading_tolerance": 60,
      "mvt_cache_min_zoom": 9,
      "mvt_min_zoom_road_class": {
        "0": 5,
        "1": 5,
        "2": 7,
        "3": 9,
        "4": 10,
        "5": 11,
        "6": 12,
        "7": 13
      }
    }
  },
  "thor": {
    "logging": {
      "type": "",
      "color": false,
      "file_name": ""
    },
    "service_defaults": {
      "minimum_reachability": 50,
      "radius": 0,
      "search_cutoff": 35000,
      "node_snap_tolerance": 5,
      "street_side_tolerance": 5,
      "street_side_max_distance": 1000,
      "heading_tolerance": 60
    }
  },
  "meili": {
    "auto": {
      "turn_penalty_factor": 200,
      "search_radius": 50
    },
    "bicycle": {
      "turn_penalty_factor": 140
    },
    "pedestrian": {
      "turn_penalty_factor": 100,
      "search_radius": 25
    },
    "default": {
      "sigma_z": 4.07,
      "gps_accuracy": 5.0,
      "beta": 3,
      "max_route_distance_factor": 5,
      "max_route_time_factor": 5,
      "breakage_distance": 2000,
      "interpolation_distance": 10,
      "search_radius": 50,
      "geometry": false,
      "route": true,
      "turn_penalty_factor": 0
    },
    "grid": {
      "size": 500,
      "cache_size": 100000
    }
  },
  "service_limits": {
    "auto": {
      "max_distance": 5000000.0,
      "max_locations": 20,
      "max_matrix_distance": 400000.0,
      "max_matrix_location_pairs": 2500
    },
    "bicycle": {
      "max_distance": 500000.0,
      "max_locations": 50,
      "max_matrix_distance": 200000.0,
      "max_matrix_location_pairs": 2500
    },
    "pedestrian": {
      "max_distance": 250000.0,
      "max_locations": 50,
      "max_matrix_distance": 200000.0,
      "max_matrix_location_pairs": 2500,
      "min_transit_walking_distance": 1,
      "max_transit_walking_distance": 10000
    },
    "truck": {
      "max_distance": 5000000.0,
      "max_locations": 20,
      "max_matrix_distance": 400000.0,
      "max_matrix_location_pairs": 2500
    },
    "motorcycle": {
      "max_distance": 500000.0,
      "max_locations": 50,
      "max_matrix_distance": 200000.0,
      "max_matrix_location_pairs": 2500
    },
    "bus": {
      "max_distance": 5000000.0,
      "max_locations": 50,
      "max_matrix_distance": 400000.0,
      "max_matrix_location_pairs": 2500
    },
    "trace": {
      "max_distance": 200000.0,
      "max_gps_accuracy": 100.0,
      "max_search_radius": 100.0,
      "max_shape": 16000,
      "max_alternates": 3,
      "max_alternates_shape": 100
    },
    "isochrone": {
      "max_contours": 4,
      "max_distance": 25000.0,
      "max_locations": 1,
      "max_time_contour": 120,
      "max_distance_contour": 200
    },
    "skadi": {
      "max_shape": 750000,
      "min_resample": 10.0
    },
    "max_exclude_locations": 50,
    "max_reachability": 100,
    "max_radius": 200,
    "max_alternates": 2,
    "max_exclude_polygons_length": 10000
  }
}
)";

// Must stand in the template exactly once and without quotes around it: only the first hit is
// replaced, and the replacement brings its own quotes. If it were absent, find would return npos
// and replace would throw std::out_of_range.
constexpr std::string_view kPlaceholder = "@TILE_DIR@";

// The library reads tiles only from the hierarchy levels directly under the tile folder.
bool is_level_name(const std::string& name) {
  // The test for an empty name is needed because all_of is true over nothing. "2" passes,
  // "usa_texas" and "2a" do not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The comparison is case-sensitive and looks only at the end of the name, so "660.gph" and
// "660.gph.gz" count while "660.gph.tmp" does not.
bool is_tile_name(const std::string& name) { return name.ends_with(".gph") || name.ends_with(".gph.gz"); }

}  // namespace

std::string tile_dir_text(const std::filesystem::path& tile_dir) {
  std::string text = path_to_text(tile_dir);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string engine_configuration(std::string_view tile_dir_text) {
  // dump adds the surrounding quotes and escapes what JSON requires: a folder /data/a"b is written
  // as "/data/a\"b". The replace handler puts U+FFFD in place of invalid UTF-8, where the default
  // handler would throw.
  std::string quoted = Json(std::string(tile_dir_text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string text(kTemplate);
  // The search runs over the untouched template, so a folder name that itself contains the
  // placeholder is inserted as it is and not expanded again.
  text.replace(text.find(kPlaceholder), kPlaceholder.size(), quoted);
  return text;
}

// Stops at the first tile found. For example, 2/000/818/660.gph below tile_dir is enough, while
// texas/2/000/818/660.gph is not, because "texas" is not a level name and its folder is never
// entered.
bool tiles_present(const std::filesystem::path& tile_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code forms do not throw for file system errors. A tile_dir that is missing or cannot
  // be opened gives the end iterator at once, and the answer is false.
  for (fs::directory_iterator level(tile_dir, ec), end; !ec && level != end; level.increment(ec)) {
    if (!is_level_name(level->path().filename().native())) continue;
    // Subfolders without read permission are passed over. A plain file with a digit name sets ec
    // here and leaves the inner loop without a single step.
    fs::recursive_directory_iterator it(level->path(), fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator tiles_end; !ec && it != tiles_end; it.increment(ec)) {
      // Kept apart from ec, so that one entry whose type cannot be read does not end the walk
      // through its level.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && is_tile_name(it->path().filename().string())) return true;
    }
    // A level that could not be walked does not decide the answer: its error is dropped and the
    // search goes on with the next one.
    ec.clear();
  }
  return false;
}

Result<std::unique_ptr<Engine>> create_engine_over_tiles(const EngineLibrary& library, const ParsedConfig& config,
                                                         const std::filesystem::path& tile_dir) {
  if (!tiles_present(tile_dir)) return fail("Failed to load tileset");
  return library.create_engine(config);
}

}  // namespace tovra::routing
