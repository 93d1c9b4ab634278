/*
 * Answers the alerting commands that the framework dispatches by name. A handler takes the shared
 * AlertState or its arguments from the Invocation, passes the work to the database or polling
 * functions, and answers with JSON, which is null when there is nothing to tell. TRY ends a
 * handler at the first failure and makes that failure the command's answer. Settings and token
 * live in AlertState, while registered maps are read from and written to the database on each
 * call.
 */
#include "alerts/commands.h"

#include "alerts/alert_state.h"
#include "alerts/alerts_db.h"
#include "alerts/log_target.h"
#include "alerts/polling.h"
#include "framework/app.h"
#include "framework/log.h"

namespace tovra::alerts {
namespace {

Result<OrderedJson> get_alert_settings(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  // Answers from a copy of the settings in memory, so the database is not opened here.
  return state->settings_copy().to_json();
}

Result<OrderedJson> set_alert_settings(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  auto settings = TRY(inv.arg<AlertSettings>("settings"));
  log::info(kLogTarget, "Updating alert settings: {}", settings.dump());
  // In force at once, before the file is written; a failed write does not undo it. Readers never
  // wait for the file: only other settings writes do, so the file ends with the last write.
  auto file = state->settings_file.lock();
  *file = state->settings.with([&](CurrentSettings& current) {
    // The value and its count change under one hold of the settings lock. With `writes` at 4, this
    // call makes it 5 and stores 5 through the file guard, which stays held until the function
    // returns and so covers the save below.
    current.value = settings;
    return ++current.writes;
  });
  TRY_VOID(save_settings(inv.app(), settings));
  return nullptr;
}

// An empty token clears the stored one, so "" leaves no token at all and not an empty one.
Result<OrderedJson> set_alert_auth_token(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  auto token = TRY(inv.arg<std::string>("token"));
  // Kept in memory only: never logged, never written to disk.
  state->auth_token.replace(token.empty() ? std::nullopt : std::optional<std::string>(std::move(token)));
  return nullptr;
}

// The arguments are read one after another, and the first that is missing or of the wrong type
// ends the command before anything is logged or written.
Result<OrderedJson> register_map_for_alerts(const Invocation& inv) {
  MapRegion region;
  region.tile_code = TRY(inv.arg<std::string>("tileCode"));
  region.name = TRY(inv.arg<std::string>("name"));
  region.north = TRY(inv.arg<double>("north"));
  region.south = TRY(inv.arg<double>("south"));
  region.east = TRY(inv.arg<double>("east"));
  region.west = TRY(inv.arg<double>("west"));
  log::info(kLogTarget, "Registering map for alerts: {} ({})", region.name, region.tile_code);
  TRY_VOID(register_map(inv.app(), region));
  return nullptr;
}

Result<OrderedJson> unregister_map_from_alerts(const Invocation& inv) {
  auto tile_code = TRY(inv.arg<std::string>("tileCode"));
  log::info(kLogTarget, "Unregistering map from alerts: {}", tile_code);
  TRY_VOID(unregister_map(inv.app(), tile_code));
  return nullptr;
}

Result<OrderedJson> get_registered_maps_command(const Invocation& inv) {
  auto regions = TRY(get_registered_maps(inv.app()));
  OrderedJson answer = OrderedJson::array();
  for (const auto& region : regions) answer.push_back(region.to_json());
  return answer;
}

Result<OrderedJson> start_alert_polling_command(const Invocation& inv) {
  // Used only as a check: without a registered AlertState the command fails here, before polling
  // is started.
  TRY_VOID(inv.state<AlertState>());
  TRY_VOID(start_alert_polling(inv.app_handle()));
  return nullptr;
}

Result<OrderedJson> stop_alert_polling_command(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  stop_alert_polling(*state);
  return nullptr;
}

Result<OrderedJson> is_alert_polling_active(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  return state->polling_wanted();
}

Result<OrderedJson> poll_alerts_now_command(const Invocation& inv) {
  auto state = TRY(inv.state<AlertState>());
  return poll_alerts_now(inv.app(), *state);
}

// The strings are the names that callers use, so changing one breaks its callers even where the
// C++ function keeps its name. Each handler is a template argument of answer_from, which gives the
// table a plain entry without a capture.
const CommandSpec kCommands[] = {
    {"get_alert_settings", CommandKind::Async, answer_from<get_alert_settings>},
    {"set_alert_settings", CommandKind::Async, answer_from<set_alert_settings>},
    {"set_alert_auth_token", CommandKind::Async, answer_from<set_alert_auth_token>},
    {"register_map_for_alerts", CommandKind::Async, answer_from<register_map_for_alerts>},
    {"unregister_map_from_alerts", CommandKind::Async, answer_from<unregister_map_from_alerts>},
    {"get_registered_maps", CommandKind::Async, answer_from<get_registered_maps_command>},
    {"start_alert_polling", CommandKind::Async, answer_from<start_alert_polling_command>},
    {"stop_alert_polling", CommandKind::Async, answer_from<stop_alert_polling_command>},
    {"is_alert_polling_active", CommandKind::Async, answer_from<is_alert_polling_active>},
    {"poll_alerts_now", CommandKind::Async, answer_from<poll_alerts_now_command>},
};

}  // namespace

// The span refers to the static table, so it stays valid for as long as the program runs.
std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::alerts
