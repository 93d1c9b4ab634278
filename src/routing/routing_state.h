#pragma once
// The routing engine's state: the installed engine, the configuration path of the last
// successful init_routing and the regions reported as loaded; each behind its own mutex.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::routing {

class Engine;  // the routing engine interface (engine.h)

struct RoutingState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::routing::RoutingState";

  std::mutex actor_mutex;
  std::unique_ptr<Engine> actor;

  std::mutex config_path_mutex;
  std::optional<std::string> config_path;

  std::mutex loaded_regions_mutex;
  std::vector<std::string> loaded_regions;

  RoutingState();
  ~RoutingState();
};

}  // namespace tovra::routing
