// The storage commands. The record families (list, add, update, delete, bulk import) work from
// the table descriptions in records.cpp; the commands that differ are written out below them.
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/log.h"
#include "storage/bulk_import.h"
#include "storage/records.h"
#include "storage/storage.h"

namespace tovra::storage {
namespace {

void send(const Invocation& inv, Result<Json> result) { inv.answer(std::move(result)); }
// Listings go out as the text of their array, written as the page receives it.
void send(const Invocation& inv, Result<Listing> result) {
  if (!result) return inv.reject(std::move(result).error());
  inv.answer_text(std::move(result->text));
}

// Runs a command body and answers it. An exception (out of memory, a library fault) ends the
// command with an error; if it escaped while the lock was held, the lock is poisoned by then.
template <auto body>
void command(Invocation inv) {
  decltype(body(inv)) result;
  try {
    result = body(inv);
  } catch (const std::exception& e) {
    result = fail(fmt::format("storage command failed unexpectedly: {}", e.what()));
  }
  send(inv, std::move(result));
}

Result<std::shared_ptr<StorageState>> store(const Invocation& inv) { return inv.state<StorageState>("state"); }

Result<Json> parse_record(std::string_view text) { return parse_json(text); }

Result<Json> parse_records(std::string_view text) {
  auto parsed = TRY(parse_json(text));
  if (!parsed.is_array()) return fail(not_an_array_error(text, parsed));
  return parsed;
}

Result<void> run_bound(LockedDb& db, std::string_view sql, const std::vector<SqlValue>& values) {
  auto statement = TRY(sqlite::Statement::prepare(db.db(), sql));
  TRY_VOID(bind_values(statement, values));
  return statement.run();
}

Result<void> run_with_text(LockedDb& db, std::string_view sql, std::string_view text) {
  auto statement = TRY(sqlite::Statement::prepare(db.db(), sql));
  TRY_VOID(statement.bind_text(1, text));
  return statement.run();
}

// ---- Families over a table description -------------------------------------------------------

template <const RecordTable& table>
Result<Listing> get_all(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  return generic_get_all(db, table.name, table.list_clause, &inv.app().runtime());
}

template <const RecordTable& table>
Result<Json> add(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto record = TRY(parse_record(text));
  auto values = read_fields(table, record, text);
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_bound(db, insert_statement(table), values));
  if (!table.add_answers_id) return Json(nullptr);
  return Json(read_text(record, "id", ""));
}

// Writes the whole row under the argument `id`: created when missing, replaced when present.
template <const RecordTable& table>
Result<Json> replace(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto id = TRY(inv.arg<std::string>("id"));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto record = TRY(parse_record(text));
  auto values = read_fields(table, record, text, id);
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_bound(db, insert_statement(table), values));
  return Json(nullptr);
}

template <const RecordTable& table>
Result<Json> hard_delete(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto id = TRY(inv.arg<std::string>("id"));
  auto db = TRY(lock_db(*state));
  TRY_VOID(generic_delete(db, table.name, id));
  return Json(nullptr);
}

// Hides the row; its record text is left as it is.
template <const RecordTable& table>
Result<Json> soft_delete(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto id = TRY(inv.arg<std::string>("id"));
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_with_text(db, fmt::format("UPDATE {} SET is_active = 0 WHERE id = ?1", table.name), id));
  return Json(nullptr);
}

Result<std::uint32_t> import_parsed(StorageState& state, const RecordTable& table, const Json& elements) {
  auto db = TRY(lock_db(state));
  size_t index = 0;
  std::optional<RowBatch> current;
  return import_rows(db, table, [&]() -> Result<std::optional<RowRef>> {
    if (index == elements.size()) return std::optional<RowRef>();
    current.emplace(table);
    current->add(element_row(table, elements[index++]));
    return std::optional<RowRef>(RowRef{&*current, 0});
  });
}

// Imports are read piece by piece as the rows are written, so the whole array is never held
// parsed at once; a helper on the blocking lane reads ahead when it can be had. The answers are those of parsing the whole text first: when a piece does not
// parse, the transaction is rolled back and the whole text decides the answer.
template <const RecordTable& table>
Result<Json> bulk_import(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto text = TRY(inv.arg<std::string>("recordsJson"));
  if (!starts_as_array(text)) return Json(TRY(import_parsed(*state, table, TRY(parse_records(text)))));
  bool unreadable = false;
  Result<std::uint32_t> count = [&]() -> Result<std::uint32_t> {
    auto db = TRY(lock_db(*state));
    PieceReader reader(&inv.app().runtime(), table, text);
    auto written = import_rows(db, table, [&] { return reader.next(); });
    unreadable = reader.unreadable();
    return written;
  }();
  if (count) return Json(*count);
  // Whatever stopped the import (a poisoned lock included), a text that is not JSON is answered
  // as such, as it would have been before the lock was taken; nothing was written.
  auto whole = TRY(parse_records(text));
  if (unreadable) return Json(TRY(import_parsed(*state, table, whole)));
  return fail(std::move(count).error());
}

// ---- Pins: the one update that changes selected columns ----------------------------------------

// Visibility, server version, linked destination and creation time keep the values of the last
// add or import; a missing pin is not created.
Result<Json> update_pin(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto id = TRY(inv.arg<std::string>("id"));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto record = TRY(parse_record(text));
  std::vector<SqlValue> values{
      read_text(record, "name", ""),
      read_text(record, "category", "CUSTOM"),
      read_real(record, "latitude"),
      read_real(record, "longitude"),
      read_integer(record, "priority", 0),
      std::int64_t{read_flag(record, "isActive", true) ? 1 : 0},
      std::int64_t{read_flag(record, "isFavorite", false) ? 1 : 0},
      read_text(record, "syncStatus", "local-only"),
      read_integer(record, "lastUpdated", 0),
      text,
      id,
  };
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_bound(db,
                     "UPDATE user_pins SET name = ?1, category = ?2, latitude = ?3, longitude = ?4, priority = ?5, "
                     "is_active = ?6, is_favorite = ?7, sync_status = ?8, last_updated = ?9, data_json = ?10 "
                     "WHERE id = ?11",
                     values));
  return Json(nullptr);
}

// ---- Preferences and route history ----------------------------------------------------------

Result<Json> get_preferences(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  auto statement =
      TRY(sqlite::Statement::prepare(db.db(), "SELECT data_json FROM user_preferences WHERE id = 'user-preferences'"));
  return first_row_json(statement);
}

// The whole document is replaced; fields are never merged here.
Result<Json> set_preferences(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto record = TRY(parse_record(text));
  std::vector<SqlValue> values{text, read_integer(record, "lastUpdated", 0)};
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_bound(
      db, "INSERT OR REPLACE INTO user_preferences (id, data_json, last_updated) VALUES ('user-preferences', ?1, ?2)",
      values));
  return Json(nullptr);
}

constexpr std::uint32_t kDefaultRouteHistoryLimit = 100;

Result<Listing> get_route_history(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto limit = TRY(inv.opt_arg<std::uint32_t>("limit")).value_or(kDefaultRouteHistoryLimit);
  auto db = TRY(lock_db(*state));
  // The limit is an unsigned number written in decimal; no caller text reaches the statement.
  return generic_get_all(db, kRouteHistory.name, fmt::format("{} LIMIT {}", kRouteHistory.list_clause, limit),
                         &inv.app().runtime());
}

Result<Json> clear_route_history(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  TRY_VOID(db.db().exec("DELETE FROM route_history"));
  return Json(nullptr);
}

// ---- Map tiles, styles and the tile manifest ------------------------------------------------

Result<Listing> get_map_tiles(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto user_id = TRY(inv.opt_arg<std::string>("userId"));
  auto db = TRY(lock_db(*state));
  if (!user_id) return generic_get_all(db, kMapTiles.name, kMapTiles.list_clause, &inv.app().runtime());
  // The user id is bound, so quotes in it are compared literally.
  auto statement = TRY(sqlite::Statement::prepare(
      db.db(),
      "SELECT data_json FROM map_tiles WHERE is_active = 1 AND (user_id = ?1 OR user_id IS NULL) "
      "ORDER BY last_used DESC"));
  TRY_VOID(statement.bind_text(1, *user_id));
  return collect_rows(statement, &inv.app().runtime());
}

Result<Json> get_map_tile_by_code(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto code = TRY(inv.arg<std::string>("code"));
  auto db = TRY(lock_db(*state));
  auto statement = TRY(
      sqlite::Statement::prepare(db.db(), "SELECT data_json FROM map_tiles WHERE code = ?1 AND is_active = 1 LIMIT 1"));
  TRY_VOID(statement.bind_text(1, code));
  return first_row_json(statement);
}

// The key is built here from the two arguments; saving takes the record's own `id`.
Result<Json> get_map_style(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto tile_code = TRY(inv.arg<std::string>("tileCode"));
  auto style_type = TRY(inv.arg<std::string>("styleType"));
  auto key = fmt::format("{}-{}", tile_code, style_type);
  auto db = TRY(lock_db(*state));
  auto statement = TRY(sqlite::Statement::prepare(
      db.db(), "SELECT id, tile_code, style_type, style_json, created_at, version FROM map_styles WHERE id = ?1"));
  TRY_VOID(statement.bind_text(1, key));
  if (!TRY(statement.step())) return Json(nullptr);
  Json style = Json::object();
  style["id"] = TRY(column_as_text(statement, 0));
  style["tileCode"] = TRY(column_as_text(statement, 1));
  style["styleType"] = TRY(column_as_text(statement, 2));
  style["styleJson"] = TRY(column_as_text(statement, 3));
  style["createdAt"] = TRY(column_as_int64(statement, 4));
  style["version"] = TRY(column_as_int64(statement, 5));
  return style;
}

Result<Json> delete_map_styles_for_tile(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto tile_code = TRY(inv.arg<std::string>("tileCode"));
  auto db = TRY(lock_db(*state));
  TRY_VOID(run_with_text(db, "DELETE FROM map_styles WHERE tile_code = ?1", tile_code));
  return Json(nullptr);
}

Result<Json> get_tile_manifest(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  auto statement = TRY(sqlite::Statement::prepare(db.db(), "SELECT data_json FROM tile_manifest WHERE id = 1"));
  return first_row_json(statement);
}

// Stored as it comes, unchecked; the getter answers null for a text that does not parse.
Result<Json> save_tile_manifest(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto db = TRY(lock_db(*state));
  std::vector<SqlValue> values{text, now_millis()};
  TRY_VOID(
      run_bound(db, "INSERT OR REPLACE INTO tile_manifest (id, data_json, fetched_at) VALUES (1, ?1, ?2)", values));
  return Json(nullptr);
}

// ---- Geocoding cache and clearing all data --------------------------------------------------

Result<Json> get_cached_geocode(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto key = TRY(inv.arg<std::string>("queryHash"));
  auto db = TRY(lock_db(*state));
  auto statement = TRY(sqlite::Statement::prepare(
      db.db(), "SELECT results_json FROM geocoding_cache WHERE id = ?1 AND expires_at > ?2"));
  TRY_VOID(statement.bind_text(1, key));
  TRY_VOID(statement.bind_int64(2, now_millis()));
  if (!TRY(statement.step())) return Json(nullptr);
  auto text = TRY(column_as_text(statement, 0));
  // A hit counts itself; a failure to count does not change the answer.
  (void)run_with_text(db, "UPDATE geocoding_cache SET hit_count = hit_count + 1 WHERE id = ?1", key);
  auto results = parse_json(text);
  return results ? std::move(*results) : Json(nullptr);
}

// Saving again under a key replaces its results and starts its hit count anew.
Result<Json> save_geocode_cache(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto text = TRY(inv.arg<std::string>("dataJson"));
  auto record = TRY(parse_record(text));
  std::vector<SqlValue> values{read_text(record, "id", ""), read_text(record, "query", ""),
                               read_compact_json(record, "results"), read_integer(record, "cachedAt", 0),
                               read_integer(record, "expiresAt", 0)};
  auto db = TRY(lock_db(*state));
  TRY_VOID(
      run_bound(db,
                "INSERT OR REPLACE INTO geocoding_cache (id, query, results_json, cached_at, expires_at, hit_count)\n"
                "VALUES (?1,?2,?3,?4,?5,0)",
                values));
  return Json(nullptr);
}

Result<Json> cleanup_expired_cache(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  auto statement = TRY(sqlite::Statement::prepare(db.db(), "DELETE FROM geocoding_cache WHERE expires_at < ?1"));
  TRY_VOID(statement.bind_int64(1, now_millis()));
  TRY_VOID(statement.run());
  return Json(static_cast<std::uint32_t>(sqlite3_changes(db.db().get())));
}

// Each deletion commits by itself; the batch stops at the first failure. schema_version stays.
constexpr std::string_view kClearAllData =
    "DELETE FROM user_pins; DELETE FROM emergency_destinations; DELETE FROM vehicle_profiles; "
    "DELETE FROM user_preferences; DELETE FROM route_history; DELETE FROM pin_collections; "
    "DELETE FROM shared_destinations; DELETE FROM tracks; DELETE FROM saved_trips; DELETE FROM map_tiles; "
    "DELETE FROM map_styles; DELETE FROM geocoding_cache; DELETE FROM tile_manifest;";

Result<Json> clear_all_data(const Invocation& inv) {
  auto state = TRY(store(inv));
  auto db = TRY(lock_db(*state));
  if (auto cleared = db.db().exec(kClearAllData); !cleared)
    return fail(fmt::format("Failed to clear data: {}", cleared.error()));
  log::info(kLogTarget, "All user data cleared from SQLite");
  return Json(nullptr);
}

constexpr auto Sync = CommandKind::Sync;

const CommandSpec kCommands[] = {
    {"storage_get_pins", Sync, command<get_all<kPins>>},
    {"storage_add_pin", Sync, command<add<kPins>>},
    {"storage_update_pin", Sync, command<update_pin>},
    {"storage_delete_pin", Sync, command<soft_delete<kPins>>},
    {"storage_hard_delete_pin", Sync, command<hard_delete<kPins>>},
    {"storage_bulk_import_pins", Sync, command<bulk_import<kPins>>},

    {"storage_get_destinations", Sync, command<get_all<kDestinations>>},
    {"storage_add_destination", Sync, command<add<kDestinations>>},
    {"storage_update_destination", Sync, command<replace<kDestinations>>},
    {"storage_delete_destination", Sync, command<hard_delete<kDestinations>>},
    {"storage_bulk_import_destinations", Sync, command<bulk_import<kDestinations>>},

    {"storage_get_vehicle_profiles", Sync, command<get_all<kVehicleProfiles>>},
    {"storage_add_vehicle_profile", Sync, command<add<kVehicleProfiles>>},
    {"storage_update_vehicle_profile", Sync, command<replace<kVehicleProfiles>>},
    {"storage_delete_vehicle_profile", Sync, command<hard_delete<kVehicleProfiles>>},
    {"storage_bulk_import_vehicle_profiles", Sync, command<bulk_import<kVehicleProfiles>>},

    {"storage_get_pin_collections", Sync, command<get_all<kPinCollections>>},
    {"storage_add_pin_collection", Sync, command<add<kPinCollections>>},
    {"storage_update_pin_collection", Sync, command<replace<kPinCollections>>},
    {"storage_delete_pin_collection", Sync, command<hard_delete<kPinCollections>>},

    {"storage_get_shared_destinations", Sync, command<get_all<kSharedDestinations>>},
    {"storage_add_shared_destination", Sync, command<add<kSharedDestinations>>},
    {"storage_update_shared_destination", Sync, command<replace<kSharedDestinations>>},
    {"storage_delete_shared_destination", Sync, command<hard_delete<kSharedDestinations>>},

    {"storage_get_preferences", Sync, command<get_preferences>},
    {"storage_set_preferences", Sync, command<set_preferences>},
    {"storage_get_route_history", Sync, command<get_route_history>},
    {"storage_add_route_history", Sync, command<add<kRouteHistory>>},
    {"storage_clear_route_history", Sync, command<clear_route_history>},

    {"storage_get_tracks", Sync, command<get_all<kTracks>>},
    {"storage_add_track", Sync, command<add<kTracks>>},
    {"storage_update_track", Sync, command<replace<kTracks>>},
    {"storage_delete_track", Sync, command<hard_delete<kTracks>>},
    {"storage_get_saved_trips", Sync, command<get_all<kSavedTrips>>},
    {"storage_save_trip", Sync, command<add<kSavedTrips>>},
    {"storage_delete_trip", Sync, command<hard_delete<kSavedTrips>>},
    {"storage_bulk_import_trips", Sync, command<bulk_import<kSavedTrips>>},

    {"storage_get_map_tiles", Sync, command<get_map_tiles>},
    {"storage_get_map_tile_by_code", Sync, command<get_map_tile_by_code>},
    {"storage_add_map_tile", Sync, command<add<kMapTiles>>},
    {"storage_update_map_tile", Sync, command<replace<kMapTiles>>},
    {"storage_delete_map_tile", Sync, command<soft_delete<kMapTiles>>},
    {"storage_hard_delete_map_tile", Sync, command<hard_delete<kMapTiles>>},
    {"storage_bulk_import_map_tiles", Sync, command<bulk_import<kMapTiles>>},
    {"storage_get_map_style", Sync, command<get_map_style>},
    {"storage_save_map_style", Sync, command<add<kMapStyles>>},
    {"storage_delete_map_styles_for_tile", Sync, command<delete_map_styles_for_tile>},
    {"storage_get_tile_manifest", Sync, command<get_tile_manifest>},
    {"storage_save_tile_manifest", Sync, command<save_tile_manifest>},

    {"storage_get_cached_geocode", Sync, command<get_cached_geocode>},
    {"storage_save_geocode_cache", Sync, command<save_geocode_cache>},
    {"storage_cleanup_expired_cache", Sync, command<cleanup_expired_cache>},
    {"storage_clear_all_data", Sync, command<clear_all_data>},
};

static_assert(std::size(kCommands) == 53);

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::storage
