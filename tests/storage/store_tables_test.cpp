// What differs from table to table: the pin update and hiding, preferences, route history, map
// tiles with their user filter, map styles, the tile manifest, the geocoding cache, clearing all
// data, and the schema itself.
#include <gtest/gtest.h>

#include "storage/store.h"
#include "store_fixture.h"

namespace tovra::test {
namespace {

using StoreTables = StoreTest;

// Checks the behaviour that the shared family tests can't express, one test for each table or
// concern. Every test starts with a fresh database, sends commands through the application and
// compares both their answers and the raw cells, since a column and the stored record text may
// rightly disagree. Where the commands can't produce a state, such as a broken document or a
// failing deletion, SQL over a second connection sets it up. Steps within a test build on the rows
// left by earlier ones, so moving a block changes the counts that follow.
TEST_F(StoreTables, PinUpdateChangesOnlyItsColumnsAndNeverCreates) {
  // Sets the columns that the update must leave alone to values other than their defaults, so that
  // a reset to a default would show as well.
  add("storage_add_pin", {{"id", "p"},
                          {"name", "old"},
                          {"visibility", "shared"},
                          {"serverVersion", 4},
                          {"linkedDestinationId", "d"},
                          {"createdAt", 11},
                          {"priority", 1}});
  // Name, priority and lastUpdated take effect. Visibility is sent too but its column must stay
  // "shared", while serverVersion, linkedDestinationId and createdAt are left out and must not be
  // cleared.
  const std::string text = R"({"id":"p","name":"new","visibility":"public","priority":7,"lastUpdated":99})";
  EXPECT_EQ(ok("storage_update_pin", {{"id", "p"}, {"dataJson", text}}), Json(nullptr));
  // Joins the columns into one cell for a single comparison. In SQL a NULL makes the whole ||
  // chain NULL, so one lost value fails the check too.
  EXPECT_EQ(
      cell("SELECT name || '|' || priority || '|' || last_updated || '|' || visibility || '|' || server_version || "
           "'|' || linked_destination_id || '|' || created_at || '|' || category FROM user_pins"),
      "new|7|99|shared|4|d|11|CUSTOM");
  // The text is replaced whole, so it now says "public" while the column still says "shared".
  EXPECT_EQ(cell("SELECT data_json FROM user_pins WHERE id = 'p'"), text);

  EXPECT_EQ(ok("storage_update_pin", {{"id", "missing"}, {"dataJson", "{}"}}), Json(nullptr));
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "1");
}

TEST_F(StoreTables, HiddenPinComesBackThroughAnUpdateAndHardDeleteRemovesIt) {
  add("storage_add_pin", {{"id", "p"}, {"isActive", true}});
  add("storage_add_pin", {{"id", "q"}});
  EXPECT_EQ(ok("storage_delete_pin", {{"id", "p"}}), Json(nullptr));
  EXPECT_EQ(ids(ok("storage_get_pins")), std::vector<std::string>{"q"});
  // Hiding leaves the record text alone.
  EXPECT_EQ(cell("SELECT data_json FROM user_pins WHERE id = 'p'"), R"({"id":"p","isActive":true})");
  // The text has no isActive, which reads as true, so any update without an explicit false brings
  // a hidden pin back.
  ok("storage_update_pin", {{"id", "p"}, {"dataJson", R"({"id":"p"})"}});
  // Only the number is checked, because both pins have equal priority and time and nothing here
  // fixes their order.
  EXPECT_EQ(ids(ok("storage_get_pins")).size(), 2u);

  // Hides "q" first, so the next call shows that a hard delete also reaches a pin that is no
  // longer listed.
  ok("storage_delete_pin", {{"id", "q"}});
  ok("storage_hard_delete_pin", {{"id", "q"}});
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins WHERE id = 'q'"), "0");
  EXPECT_EQ(ids(ok("storage_get_pins")), std::vector<std::string>{"p"});
}

TEST_F(StoreTables, PreferencesAreOneDocumentReplacedWhole) {
  EXPECT_EQ(ok("storage_get_preferences"), Json(nullptr));
  ok("storage_set_preferences", {{"dataJson", R"({"theme":"dark","units":"km","lastUpdated":5})"}});
  // The outer spaces show that the text is kept as sent, and 1.5 is not an integer, so
  // last_updated becomes 0 below.
  const std::string second = R"( {"theme": "light", "lastUpdated": 1.5} )";
  ok("storage_set_preferences", {{"dataJson", second}});
  EXPECT_EQ(ok("storage_get_preferences"), Json::parse(second));
  // Reads the row count, the text and the time together. The text and time beside count(*) are
  // well defined only because the table holds a single row.
  EXPECT_EQ(cell("SELECT count(*) || '|' || data_json || '|' || last_updated FROM user_preferences"),
            "1|" + second + "|0");

  // The document need not be an object; any valid JSON is accepted, and without a lastUpdated
  // member to read.
  ok("storage_set_preferences", {{"dataJson", "[1,2]"}});
  EXPECT_EQ(ok("storage_get_preferences"), Json::array({1, 2}));
  ok("storage_set_preferences", {{"dataJson", R"({"lastUpdated":"7"})"}});
  EXPECT_EQ(cell("SELECT last_updated FROM user_preferences"), "0");

  EXPECT_NE(err("storage_set_preferences", {{"dataJson", "{"}}).find("parse error"), std::string::npos);
  // The refused text must leave the previous document in place.
  EXPECT_EQ(ok("storage_get_preferences"), (Json{{"lastUpdated", "7"}}));

  // A stored document that no longer parses reads as null; one that is not text is an error.
  exec("UPDATE user_preferences SET data_json = 'broken'");
  EXPECT_EQ(ok("storage_get_preferences"), Json(nullptr));
  // A value of the wrong storage type takes another path than broken text: the read itself fails,
  // and the message names the type, the column index and the column.
  exec("UPDATE user_preferences SET data_json = x'00'");
  EXPECT_EQ(err("storage_get_preferences"), "Invalid column type Blob at index: 0, name: data_json");
}

TEST_F(StoreTables, RouteHistoryLimitAndClear) {
  EXPECT_EQ(ok("storage_get_route_history"), Json::array());
  // 105 rows are five more than the default limit of 100, and calculatedAt rises with i, so r104
  // is the newest and r0 to r4 fall outside an unlimited call.
  for (int i = 0; i < 105; ++i)
    add("storage_add_route_history", {{"id", "r" + std::to_string(i)}, {"calculatedAt", i}});
  auto all = ok("storage_get_route_history");
  // ASSERT, because the next line indexes into the list.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0]["id"], "r104");
  // An explicit null means the same as leaving the argument out, whereas 0 is a real limit and
  // gives an empty list.
  EXPECT_EQ(ok("storage_get_route_history", {{"limit", nullptr}}).size(), 100u);
  EXPECT_EQ(ids(ok("storage_get_route_history", {{"limit", 2}})), (std::vector<std::string>{"r104", "r103"}));
  EXPECT_EQ(ok("storage_get_route_history", {{"limit", 0}}), Json::array());
  // The largest value that fits u32; it goes past the default of 100 and gives all 105 rows.
  EXPECT_EQ(ok("storage_get_route_history", {{"limit", 4294967295u}}).size(), 105u);
  // Refused while the arguments are read, so a negative limit never reaches the query.
  EXPECT_EQ(err("storage_get_route_history", {{"limit", -1}}),
            "invalid args `limit` for command `storage_get_route_history`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err("storage_get_route_history", {{"limit", "5"}}),
            "invalid args `limit` for command `storage_get_route_history`: invalid type: string \"5\", expected u32");

  // The limit applies before the row filter.
  exec("UPDATE route_history SET data_json = 'null' WHERE id = 'r104'");
  // The two newest rows are r104 and r103. r104 is then dropped as unreadable and r102 is not
  // fetched in its place, so a list may be shorter than its limit even though more rows exist.
  EXPECT_EQ(ids(ok("storage_get_route_history", {{"limit", 2}})), std::vector<std::string>{"r103"});

  // A row in another table, to show that clearing the history touches nothing else.
  ok("storage_set_preferences", {{"dataJson", "{}"}});
  EXPECT_EQ(ok("storage_clear_route_history"), Json(nullptr));
  EXPECT_EQ(ok("storage_get_route_history"), Json::array());
  EXPECT_EQ(ok("storage_get_preferences"), Json::object());
}

TEST_F(StoreTables, MapTilesUserFilterIsBoundLiterally) {
  // The falling lastUsed values fix the list order, so the filtered answers below can be compared
  // as exact sequences.
  add("storage_add_map_tile", {{"id", "mine"}, {"userId", "o'brien"}, {"lastUsed", 3}});
  add("storage_add_map_tile", {{"id", "shared"}, {"lastUsed", 2}});
  add("storage_add_map_tile", {{"id", "theirs"}, {"userId", "someone"}, {"lastUsed", 1}});
  add("storage_add_map_tile", {{"id", "inject"}, {"userId", "x' OR '1'='1"}, {"lastUsed", 0}});
  EXPECT_EQ(ids(ok("storage_get_map_tiles")), (std::vector<std::string>{"mine", "shared", "theirs", "inject"}));
  EXPECT_EQ(ids(ok("storage_get_map_tiles", {{"userId", nullptr}})).size(), 4u);
  // A filter keeps the user's own tiles and also those without a user, which belong to everyone.
  EXPECT_EQ(ids(ok("storage_get_map_tiles", {{"userId", "o'brien"}})), (std::vector<std::string>{"mine", "shared"}));
  // The quotes and the OR are matched as plain characters. Read as SQL, the condition would hold
  // for all four rows; bound as a value it gives only the tile with this very user id and the
  // shared one.
  EXPECT_EQ(ids(ok("storage_get_map_tiles", {{"userId", "x' OR '1'='1"}})),
            (std::vector<std::string>{"shared", "inject"}));
  EXPECT_EQ(ids(ok("storage_get_map_tiles", {{"userId", "nobody"}})), std::vector<std::string>{"shared"});
}

TEST_F(StoreTables, MapTileSoftDeleteHidesItUntilWrittenActiveAgain) {
  const Json tile{{"id", "t"}, {"code", "ca"}, {"isActive", true}};
  add("storage_add_map_tile", tile);
  EXPECT_EQ(ok("storage_get_map_tile_by_code", {{"code", "ca"}}), tile);
  EXPECT_EQ(ok("storage_delete_map_tile", {{"id", "t"}}), Json(nullptr));
  EXPECT_EQ(ok("storage_get_map_tiles"), Json::array());
  // The lookup by code honours the hidden state too, not just the list.
  EXPECT_EQ(ok("storage_get_map_tile_by_code", {{"code", "ca"}}), Json(nullptr));
  // The text still says isActive true: hiding changes only the column, so the record text can't
  // tell whether a tile is hidden.
  EXPECT_EQ(cell("SELECT data_json FROM map_tiles"), tile.dump());

  // The record sent is the unchanged original. Its isActive true is what sets the column back and
  // makes the tile visible.
  ok("storage_update_map_tile", {{"id", "t"}, {"dataJson", tile.dump()}});
  EXPECT_EQ(ok("storage_get_map_tile_by_code", {{"code", "ca"}}), tile);
  EXPECT_EQ(ok("storage_get_map_tile_by_code", {{"code", "other"}}), Json(nullptr));
  ok("storage_hard_delete_map_tile", {{"id", "t"}});
  EXPECT_EQ(cell("SELECT count(*) FROM map_tiles"), "0");
}

TEST_F(StoreTables, MapStylesKeepOnlyTheirSixValues) {
  // The inner spaces would vanish if the style were parsed and written again, so the equality
  // below shows that it travels as a plain string.
  const std::string style_text = R"({"version": 8, "layers": [ ]})";
  Json record{{"id", "ca-dark"}, {"tileCode", "ca"}, {"styleType", "dark"}, {"styleJson", style_text},
              {"createdAt", 42}, {"version", 3},     {"extra", "dropped"}};
  EXPECT_EQ(add("storage_save_map_style", record), Json(nullptr));
  // Leaves out the style, the time and the version, which come back below as "{}", 0 and 1.
  add("storage_save_map_style", {{"id", "ca-light"}, {"tileCode", "ca"}, {"styleType", "light"}});
  // Here the style is an object and not a string; the answer still gives a string, "{}".
  add("storage_save_map_style",
      {{"id", "ny-dark"}, {"tileCode", "ny"}, {"styleType", "dark"}, {"styleJson", Json::object()}});

  Json style = ok("storage_get_map_style", {{"tileCode", "ca"}, {"styleType", "dark"}});
  // Once the extra member is removed, the record sent is exactly the answer expected.
  record.erase("extra");
  EXPECT_EQ(style, record);
  EXPECT_EQ(ok("storage_get_map_style", {{"tileCode", "ca"}, {"styleType", "light"}}), (Json{{"id", "ca-light"},
                                                                                             {"tileCode", "ca"},
                                                                                             {"styleType", "light"},
                                                                                             {"styleJson", "{}"},
                                                                                             {"createdAt", 0},
                                                                                             {"version", 1}}));
  EXPECT_EQ(ok("storage_get_map_style", {{"tileCode", "ny"}, {"styleType", "dark"}})["styleJson"], "{}");
  EXPECT_EQ(ok("storage_get_map_style", {{"tileCode", "ca"}, {"styleType", "sepia"}}), Json(nullptr));

  EXPECT_EQ(ok("storage_delete_map_styles_for_tile", {{"tileCode", "ca"}}), Json(nullptr));
  // Both styles of "ca" are gone at once, whatever their type, and the other tile's style stays.
  EXPECT_EQ(cell("SELECT group_concat(id) FROM map_styles"), "ny-dark");
  EXPECT_EQ(ok("storage_delete_map_styles_for_tile", {{"tileCode", "zz"}}), Json(nullptr));
}

TEST_F(StoreTables, TileManifestIsStoredUncheckedAndStamped) {
  EXPECT_EQ(ok("storage_get_tile_manifest"), Json(nullptr));
  // Taken before the save, so a stamp set during it can't be smaller.
  auto before = storage::now_millis();
  ok("storage_save_tile_manifest", {{"dataJson", "not json at all"}});
  // The save accepts text that is not JSON, and the read then answers null, just as when nothing
  // was ever saved.
  EXPECT_EQ(ok("storage_get_tile_manifest"), Json(nullptr));
  EXPECT_GE(std::stoll(cell("SELECT fetched_at FROM tile_manifest")), before);

  // Puts the stamp far back. Without this the first save's time would already satisfy the last
  // check, and a second save that failed to stamp would go unnoticed.
  exec("UPDATE tile_manifest SET fetched_at = 1");
  ok("storage_save_tile_manifest", {{"dataJson", R"({"tiles":[{"code":"ca"}]})"}});
  EXPECT_EQ(ok("storage_get_tile_manifest"), Json::parse(R"({"tiles":[{"code":"ca"}]})"));
  EXPECT_EQ(cell("SELECT count(*) FROM tile_manifest"), "1");
  EXPECT_GE(std::stoll(cell("SELECT fetched_at FROM tile_manifest")), before);
}

TEST_F(StoreTables, GeocodingCacheAnswersUntilExpiryAndCountsHits) {
  // 3'600'000 milliseconds are one hour, far longer than the test runs, so these entries stay
  // valid throughout.
  auto later = storage::now_millis() + 3'600'000;
  // The three braces around "lat" make an array holding one object; with one pair fewer the
  // results would be the object itself.
  add("storage_save_geocode_cache",
      {{"id", "k"}, {"query", "main st"}, {"results", {{{"lat", 1}}}}, {"expiresAt", later}});
  EXPECT_EQ(ok("storage_get_cached_geocode", {{"queryHash", "k"}}), Json::parse(R"([{"lat":1}])"));
  // A second read, so that the count of 2 shows each answer being counted and not just the first.
  ok("storage_get_cached_geocode", {{"queryHash", "k"}});
  EXPECT_EQ(cell("SELECT hit_count || '|' || results_json || '|' || query FROM geocoding_cache WHERE id = 'k'"),
            R"(2|[{"lat":1}]|main st)");
  EXPECT_EQ(ok("storage_get_cached_geocode", {{"queryHash", "other"}}), Json(nullptr));

  // Saving again replaces the results and starts counting anew.
  add("storage_save_geocode_cache", {{"id", "k"}, {"results", "x"}, {"expiresAt", later}});
  // Results are stored as JSON text, so the string x keeps its quotes in the cell.
  EXPECT_EQ(cell("SELECT hit_count || '|' || results_json FROM geocoding_cache WHERE id = 'k'"), R"(0|"x")");

  // No results: cached as null, answered null, still counted.
  add("storage_save_geocode_cache", {{"id", "empty"}, {"expiresAt", later}});
  // A null answer can mean a miss or a cached null. Only the hit count of 1 below shows that the
  // entry was found.
  EXPECT_EQ(ok("storage_get_cached_geocode", {{"queryHash", "empty"}}), Json(nullptr));
  EXPECT_EQ(cell("SELECT hit_count || '|' || results_json FROM geocoding_cache WHERE id = 'empty'"), "1|null");

  // Without an expiry the entry is never answered and the next cleanup removes it.
  add("storage_save_geocode_cache", {{"id", "stale"}, {"results", Json::array()}});
  add("storage_save_geocode_cache", {{"id", "stale2"}, {"results", Json::array()}, {"expiresAt", 5}});
  EXPECT_EQ(ok("storage_get_cached_geocode", {{"queryHash", "stale"}}), Json(nullptr));
  // A lookup passes over an expired entry without deleting it; removal is left to the cleanup.
  EXPECT_EQ(cell("SELECT count(*) FROM geocoding_cache WHERE id = 'stale'"), "1");
  // The answer is the number of entries removed: "stale" without an expiry and "stale2" with the
  // long past time 5. "k" and "empty" remain, which gives the final count of 2.
  EXPECT_EQ(ok("storage_cleanup_expired_cache"), Json(2));
  EXPECT_EQ(ok("storage_cleanup_expired_cache"), Json(0));
  EXPECT_EQ(cell("SELECT count(*) FROM geocoding_cache"), "2");
}

TEST_F(StoreTables, ClearAllDataEmptiesEveryDataTableButKeepsTheSchema) {
  add("storage_add_pin", {{"id", "p"}});
  add("storage_add_destination", {{"id", "d"}});
  add("storage_add_vehicle_profile", {{"id", "v"}});
  ok("storage_set_preferences", {{"dataJson", "{}"}});
  add("storage_add_route_history", {{"id", "r"}});
  add("storage_add_pin_collection", {{"id", "c"}});
  add("storage_add_shared_destination", {{"id", "s"}});
  add("storage_add_track", {{"id", "t"}});
  add("storage_save_trip", {{"id", "trip"}});
  add("storage_add_map_tile", {{"id", "m"}});
  add("storage_save_map_style", {{"id", "m-dark"}});
  add("storage_save_geocode_cache", {{"id", "g"}});
  ok("storage_save_tile_manifest", {{"dataJson", "{}"}});
  // The 13 data tables. schema_version is left out because its row must survive; a new data table
  // needs an entry here and an add above.
  const char* tables[] = {
      "user_pins",       "emergency_destinations", "vehicle_profiles", "user_preferences", "route_history",
      "pin_collections", "shared_destinations",    "tracks",           "saved_trips",      "map_tiles",
      "map_styles",      "geocoding_cache",        "tile_manifest"};
  // Without one row in each table beforehand, the zeros after clearing would prove nothing.
  for (const char* t : tables) ASSERT_EQ(cell(std::string("SELECT count(*) FROM ") + t), "1") << t;

  EXPECT_EQ(ok("storage_clear_all_data"), Json(nullptr));
  for (const char* t : tables) EXPECT_EQ(cell(std::string("SELECT count(*) FROM ") + t), "0") << t;
  EXPECT_EQ(cell("SELECT group_concat(version) FROM schema_version"), "1");
}

TEST_F(StoreTables, ClearAllDataStopsAtTheFirstFailingDeletion) {
  add("storage_add_pin", {{"id", "p"}});
  add("storage_add_track", {{"id", "t"}});
  // SQLite runs such a trigger once for each deleted row, so the failure needs the route added
  // below; on an empty route_history the deletion would succeed.
  exec("CREATE TRIGGER keep_routes BEFORE DELETE ON route_history BEGIN SELECT RAISE(ABORT, 'routes are kept'); END");
  add("storage_add_route_history", {{"id", "r"}});
  EXPECT_EQ(err("storage_clear_all_data"), "Failed to clear data: routes are kept");
  // Tables are cleared one after another without undoing earlier steps: pins come before
  // route_history and stay deleted, tracks come after it and are not reached. A failed clear
  // therefore leaves the data partly removed.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM tracks"), "1");
}

TEST_F(StoreTables, SchemaHasItsTablesAndIndexesAndReopeningChangesNothing) {
  // The 13 data tables and schema_version.
  EXPECT_EQ(cell("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "14");
  // The name pattern leaves out the indexes that SQLite creates by itself for keys, whose names
  // begin with sqlite_autoindex_.
  EXPECT_EQ(cell("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "17");
  // WAL mode is recorded in the database file, so this second connection sees what the application
  // set.
  EXPECT_EQ(cell("PRAGMA journal_mode"), "wal");
  // The schema's own defaults, for rows written by other means.
  exec(
      "INSERT INTO user_pins (id, name, latitude, longitude, created_at, last_updated, data_json) "
      "VALUES ('raw', 'n', 1, 2, 3, 4, '{}')");
  // The joined cell reads CUSTOM, 0, private, 1, 0, local-only: priority 0, active 1 and favorite
  // 0 stand between the texts.
  EXPECT_EQ(cell("SELECT category || priority || visibility || is_active || is_favorite || sync_status FROM user_pins"),
            "CUSTOM0private10local-only");
  auto db = peek();
  // Both tables are still empty, so no existing key can cause the refusal; they accept only their
  // own fixed id, which keeps each to a single row.
  EXPECT_FALSE(db.exec("INSERT INTO tile_manifest (id, data_json, fetched_at) VALUES (2, '{}', 0)").has_value());
  EXPECT_FALSE(db.exec("INSERT INTO user_preferences (id, data_json, last_updated) VALUES ('x', '{}', 0)").has_value());

  // A second start over the same file runs the script again and leaves every row as it was.
  add("storage_add_track", {{"id", "t"}, {"name", "kept"}});
  // The first application is still running, so two of them have the same file open while the
  // script runs again.
  auto again = main::assemble(main::default_settings());
  main::setup_user_database(*again);
  // The state is looked up to make sure that the second set-up really opened the store; otherwise
  // the unchanged rows below would say little.
  ASSERT_NE(again->states().get<storage::StorageState>(), nullptr);
  // Not eleven but a count of 1 followed by version 1: the second start added no further version
  // row.
  EXPECT_EQ(cell("SELECT count(*) || group_concat(version) FROM schema_version"), "11");
  EXPECT_EQ(cell("SELECT data_json FROM tracks"), R"({"id":"t","name":"kept"})");
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "1");
}

}  // namespace
}  // namespace tovra::test
