#pragma once
// The engine's configuration: a fixed text over the routing-tiles folder, built in memory on
// every init_routing. Nothing is read from or written to a configuration file.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "routing/engine.h"

namespace tovra::routing {

// The tile folder as the configuration names it: UTF-8 (invalid bytes become U+FFFD) with
// every backslash turned into a forward slash.
std::string tile_dir_text(const std::filesystem::path& tile_dir);

// The configuration text over `tile_dir_text`. The folder is written as an escaped JSON string,
// so no folder name can change any other setting.
std::string engine_configuration(std::string_view tile_dir_text);

// Whether the folder holds at least one routing tile where the library looks for them: a .gph
// or .gph.gz file below one of the numbered hierarchy-level folders.
bool tiles_present(const std::filesystem::path& tile_dir);

// Creates an engine over `tile_dir`: "Failed to load tileset" when it holds no tiles (the
// library would build an engine over an empty folder and fail only at the first route),
// otherwise whatever the library answers.
Result<std::unique_ptr<Engine>> create_engine_over_tiles(const EngineLibrary& library, const ParsedConfig& config,
                                                         const std::filesystem::path& tile_dir);

}  // namespace tovra::routing
