#pragma once
// The alerts database `alerts.db` in the data directory: registered map regions, the ids of events
// and alerts already seen, and the alert settings. No connection stays open: every use opens the
// file anew (creating missing tables and forgetting seen events older than seven days), runs its
// statements and closes it; a polling cycle records all its new ids through one opening.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_state.h"
#include "framework/app.h"
#include "framework/sqlite.h"

namespace tovra::alerts {

inline constexpr std::string_view kAlertsDbName = "alerts.db";

struct MapRegion {
  std::string tile_code;
  std::string name;
  double north = 0;
  double south = 0;
  double east = 0;
  double west = 0;
  // {"tile_code", "name", "bounds": {"north", "south", "east", "west"}}
  OrderedJson to_json() const;
};

// A new open connection to the data directory's alerts.db, its tables created and old seen events
// purged; or "Failed to create data dir: {}", "Failed to open alerts database: {}",
// "Failed to create {table} table: {}".
Result<sqlite::Connection> init_alerts_db(App& app);

// Every id in `seen_events` / `seen_alerts`, in the order returned.
Result<std::vector<std::string>> read_seen_events(App& app);
Result<std::vector<std::string>> read_seen_alerts(App& app);
// The stored settings; nothing when there is no readable record.
Result<std::optional<AlertSettings>> read_settings(App& app);

// The three loads of a polling start: each runs its database work on the run time's blocking
// pool and waits for it.
Result<std::vector<std::string>> load_seen_events(App& app);
Result<std::vector<std::string>> load_seen_alerts(App& app);
Result<std::optional<AlertSettings>> load_settings(App& app);

// Writes the settings row: the opening's text, "Failed to serialize settings: {}" or
// "Failed to save settings: {}".
Result<void> save_settings(App& app, const AlertSettings& settings);

// Records ids as seen, each keeping the first time it was seen: all of them in one transaction
// on one connection; nothing is opened for an empty list.
Result<void> record_seen_events(App& app, const std::vector<std::string>& event_ids);
Result<void> record_seen_alerts(App& app, const std::vector<std::string>& alert_ids);

Result<void> register_map(App& app, const MapRegion& region);
Result<void> unregister_map(App& app, std::string_view tile_code);
// The registered regions in the table's order; a row that cannot be read is skipped.
Result<std::vector<MapRegion>> get_registered_maps(App& app);

}  // namespace tovra::alerts
