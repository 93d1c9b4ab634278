#pragma once
// The routing engine's state: the installed engine, the configuration path of the last
// successful init_routing and the regions reported as loaded; each behind its own mutex, and
// no code path holds two of them at once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/engine.h"

namespace tovra::routing {

struct RoutingState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::routing::RoutingState";

  // Held for the whole of a route, so routes run one at a time and an engine is never released
  // while in use.
  std::mutex actor_mutex;
  std::unique_ptr<Engine> actor;

  std::mutex config_path_mutex;
  std::optional<std::string> config_path;

  std::mutex loaded_regions_mutex;
  std::vector<std::string> loaded_regions;

  // Where new engines come from; fixed for the life of the state.
  const std::shared_ptr<const EngineLibrary> engine_library;

  explicit RoutingState(std::shared_ptr<const EngineLibrary> library = build_engine_library());
  ~RoutingState();
};

}  // namespace tovra::routing
