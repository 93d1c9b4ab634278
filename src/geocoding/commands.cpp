/*
 * Connects the geocoding functions to the command framework. Each handler fetches the shared
 * GeocodingState and its arguments from the invocation, then passes them to the search or listing
 * code; TRY returns early with the first failure, so nothing runs on incomplete arguments. The
 * table at the end binds command names to handlers through answer_from and is handed out by
 * commands().
 */
#include "geocoding/commands.h"

#include "framework/app.h"
#include "geocoding/address_regions.h"
#include "geocoding/address_search.h"
#include "geocoding/geocoding_state.h"

namespace tovra::geocoding {
namespace {

constexpr std::uint32_t kDefaultLimit = 10;

// A region id or path that is missing fails before load_region touches the state; success is
// answered with true.
Result<OrderedJson> init_geocoding(const Invocation& inv) {
  auto state = TRY(inv.state<GeocodingState>());
  auto region_id = TRY(inv.arg<std::string>("regionId"));
  auto db_path = TRY(inv.arg<std::string>("dbPath"));
  TRY_VOID(load_region(*state, region_id, db_path));
  return true;
}

Result<OrderedJson> geocode_address_command(const Invocation& inv) {
  auto state = TRY(inv.state<GeocodingState>());
  auto query = TRY(inv.arg<std::string>("query"));
  auto region_id = TRY(inv.opt_arg<std::string>("regionId"));
  auto limit = TRY(inv.opt_arg<std::uint32_t>("limit"));
  // Without a region id the search covers all loaded regions, and without a limit it returns at
  // most ten hits.
  return geocode_address(*state, query, region_id, limit.value_or(kDefaultLimit));
}

Result<OrderedJson> reverse_geocode_command(const Invocation& inv) {
  auto state = TRY(inv.state<GeocodingState>());
  auto lat = TRY(inv.arg<double>("lat"));
  auto lon = TRY(inv.arg<double>("lon"));
  return reverse_geocode(*state, lat, lon);
}

Result<OrderedJson> get_available_address_regions(const Invocation& inv) {
  auto state = TRY(inv.state<GeocodingState>());
  auto data_dir = TRY(inv.app().data_dir());
  return list_address_regions(data_dir / "address-data", *state);
}

const CommandSpec kCommands[] = {
    {"init_geocoding", CommandKind::Async, answer_from<init_geocoding>},
    {"geocode_address", CommandKind::Async, answer_from<geocode_address_command>},
    {"reverse_geocode", CommandKind::Async, answer_from<reverse_geocode_command>},
    {"get_available_address_regions", CommandKind::Async, answer_from<get_available_address_regions>},
};

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::geocoding
