/*
 * Answers the five routing commands out of one shared RoutingState. init_routing builds an engine
 * and puts it into state->actor, route_text computes with it, and shutdown_routing empties the
 * slot, so a route asked for without an engine gets an error. The engine, the configuration path
 * and the loaded regions each have a mutex of their own, and the code here takes them one after
 * another, never nested. The table near the end ties each command name to its function.
 */
#include "routing/commands.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "framework/app.h"
#include "framework/log.h"
#include "routing/configuration.h"
#include "routing/regions.h"
#include "routing/route.h"
#include "routing/routing_state.h"

namespace tovra::routing {
namespace {

namespace fs = std::filesystem;

// Builds the new engine without any lock, so a running route is not held up while tiles load;
// only the swap happens under the lock.
Result<OrderedJson> init_routing(const Invocation& inv) {
  auto state = TRY(inv.state<RoutingState>());
  auto config_path_arg = TRY(inv.opt_arg<std::string>("configPath"));
  auto data_dir = TRY(inv.app().data_dir());
  // The path is only remembered in the state. The engine below is configured from the built-in
  // text whatever the caller passes.
  std::string config_path = config_path_arg ? *config_path_arg : path_to_text(data_dir / "valhalla_config.json");

  const fs::path tile_dir = data_dir / "routing-tiles";
  std::error_code ec;
  fs::create_directories(tile_dir, ec);
  // A folder that already exists is no error, so init_routing can be repeated.
  if (ec) return fail(fmt::format("Failed to create tiles directory: {}", ec.message()));

  const std::string tile_text = tile_dir_text(tile_dir);
  log::info(kLogTarget, "Initializing Valhalla with tile_dir: {}", tile_text);

  const EngineLibrary& library = *state->engine_library;
  auto config = library.parse_config(engine_configuration(tile_text));
  if (!config) return fail(fmt::format("Failed to load Valhalla config: {}", library_error_text(config.error())));
  auto engine = create_engine_over_tiles(library, **config, tile_dir);
  // All failures return before the swap, so an engine that was already running stays in use.
  if (!engine) return fail(fmt::format("Failed to initialize Valhalla actor: {}", library_error_text(engine.error())));

  std::unique_ptr<Engine> replaced;
  {
    std::lock_guard lock(state->actor_mutex);
    replaced = std::exchange(state->actor, std::move(*engine));
  }
  replaced.reset();  // the old engine is released outside the lock: nobody can reach it now
  {
    std::lock_guard lock(state->config_path_mutex);
    state->config_path = std::move(config_path);
  }
  log::info(kLogTarget, "Valhalla routing engine initialized successfully");
  return true;
}

Result<OrderedJson> is_routing_ready(const Invocation& inv) {
  auto state = TRY(inv.state<RoutingState>());
  std::lock_guard lock(state->actor_mutex);
  return state->actor != nullptr;
}

Result<OrderedJson> shutdown_routing(const Invocation& inv) {
  auto state = TRY(inv.state<RoutingState>());
  log::info(kLogTarget, "Shutting down routing engine");
  {
    std::lock_guard lock(state->actor_mutex);
    state->actor.reset();
  }
  {
    std::lock_guard lock(state->loaded_regions_mutex);
    state->loaded_regions.clear();
  }
  return nullptr;
}

Result<std::string> route_text(const Invocation& inv) {
  auto state = TRY(inv.state<RoutingState>());
  auto request = TRY(inv.arg<RouteRequest>("request"));
  log::debug(kLogTarget, "Route request: ({}, {}) -> ({}, {}) via {}", request.start_lat, request.start_lon,
             request.end_lat, request.end_lon, request.costing);
  // Held for the whole computation, because an engine must not be used concurrently. Routes
  // therefore run one after another, and is_routing_ready, shutdown_routing and the swap in
  // init_routing wait for the one in progress.
  std::lock_guard lock(state->actor_mutex);
  if (!state->actor) return fail("Routing engine not initialized. Call init_routing first.");
  return compute_route(*state->actor, request);
}

// Answered on the worker that computed it, as the text the page receives: the library's trip is
// not built as a value anywhere on the way.
void get_route(Invocation inv) { inv.answer_text(route_text(inv)); }

Result<OrderedJson> get_available_routing_regions(const Invocation& inv) {
  auto state = TRY(inv.state<RoutingState>());
  auto data_dir = TRY(inv.app().data_dir());
  const fs::path tile_folder = data_dir / "routing-tiles";
  std::error_code ec;
  // A folder that is missing, or whose existence cannot be determined, gives an empty list and not
  // an error.
  if (!fs::exists(tile_folder, ec)) return Json::array();
  return list_routing_regions(tile_folder, *state);
}

const CommandSpec kCommands[] = {
    {"init_routing", CommandKind::Async, answer_from<init_routing>},
    {"is_routing_ready", CommandKind::Sync, answer_from<is_routing_ready>},
    {"shutdown_routing", CommandKind::Sync, answer_from<shutdown_routing>},
    {"get_route", CommandKind::Async, get_route},
    {"get_available_routing_regions", CommandKind::Async, answer_from<get_available_routing_regions>},
};

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::routing
