/*
 * Each operation here gets its own connection from init_alerts_db, prepares one of the SQL
 * constants, and lets the connection go when the function returns. Errors travel back as failed
 * Results with a fixed prefix, except in read_settings, where whatever goes wrong after the
 * opening counts as having no settings. The load functions run the matching read functions as jobs
 * on the blocking pool. Lists of ids are written by record_all inside one explicit transaction,
 * while the single-row writes rely on SQLite committing each statement by itself.
 */
#include "alerts/alerts_db.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "alerts/records.h"

namespace tovra::alerts {
namespace {

// The name only completes the error text of a failed creation; the SQL carries its own copy of it,
// so the two must be changed together.
struct TableDefinition {
  std::string_view name;
  std::string_view sql;
};

// IF NOT EXISTS lets the whole list run on every opening. It also means that editing a column here
// does not alter a table that already exists in a user's file. In alert_settings the primary key
// together with CHECK (id = 1) allows at most one row.
constexpr TableDefinition kTables[] = {
    {"downloaded_maps",
     "CREATE TABLE IF NOT EXISTS downloaded_maps (\n"
     "    tile_code TEXT PRIMARY KEY,\n"
     "    name TEXT NOT NULL,\n"
     "    north REAL NOT NULL,\n"
     "    south REAL NOT NULL,\n"
     "    east REAL NOT NULL,\n"
     "    west REAL NOT NULL,\n"
     "    downloaded_at TEXT NOT NULL\n"
     ")"},
    {"seen_events",
     "CREATE TABLE IF NOT EXISTS seen_events (\n"
     "    event_id TEXT PRIMARY KEY,\n"
     "    seen_at TEXT NOT NULL\n"
     ")"},
    {"seen_alerts",
     "CREATE TABLE IF NOT EXISTS seen_alerts (\n"
     "    alert_id TEXT PRIMARY KEY,\n"
     "    seen_at TEXT NOT NULL\n"
     ")"},
    {"alert_settings",
     "CREATE TABLE IF NOT EXISTS alert_settings (\n"
     "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "    settings_json TEXT NOT NULL\n"
     ")"},
};

// Both sides are UTC, as datetime('now') wrote them: a row seen eight days ago goes, one seen six
// days ago stays. A seen_at that SQLite cannot parse gives NULL, which fails the comparison, so
// that row is kept. The condition must stay the same as in kAnySeenEventToPurge, or due rows would
// be missed.
constexpr std::string_view kPurgeSeenEvents =
    "DELETE FROM seen_events WHERE datetime(seen_at) < datetime('now', '-7 days')";
// Asked first, so an opening that finds nothing to forget stays a reader and never waits for
// another connection's write.
constexpr std::string_view kAnySeenEventToPurge =
    "SELECT 1 FROM seen_events WHERE datetime(seen_at) < datetime('now', '-7 days') LIMIT 1";
constexpr std::string_view kSelectSeenEvents = "SELECT event_id FROM seen_events";
constexpr std::string_view kSelectSeenAlerts = "SELECT alert_id FROM seen_alerts";
constexpr std::string_view kSelectSettings = "SELECT settings_json FROM alert_settings WHERE id = 1";
// The fixed id 1 makes every save collide with the row of the save before, which REPLACE then
// overwrites.
constexpr std::string_view kSaveSettings = "INSERT OR REPLACE INTO alert_settings (id, settings_json) VALUES (1, ?1)";
constexpr std::string_view kSelectMaps = "SELECT tile_code, name, north, south, east, west FROM downloaded_maps";
// Registering a tile code again replaces its whole row, so the name, the bounds and downloaded_at
// all take the new values. The numbers ?1 to ?6 must match the binds in register_map.
constexpr std::string_view kRegisterMap =
    "INSERT OR REPLACE INTO downloaded_maps (tile_code, name, north, south, east, west, downloaded_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))";
constexpr std::string_view kUnregisterMap = "DELETE FROM downloaded_maps WHERE tile_code = ?1";
// An id already present keeps its old seen_at, so the seven days of the purge count from the first
// recording and are not extended by later ones.
constexpr std::string_view kRecordSeenEvent =
    "INSERT OR IGNORE INTO seen_events (event_id, seen_at) VALUES (?1, datetime('now'))";
constexpr std::string_view kRecordSeenAlert =
    "INSERT OR IGNORE INTO seen_alerts (alert_id, seen_at) VALUES (?1, datetime('now'))";

// Only a stored text counts: numbers, blobs and nulls are not read as text.
std::optional<std::string> text_column(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) != SQLITE_TEXT) return std::nullopt;
  return statement.column_text(column);
}

// A REAL column turns whole numbers into floats on storage, but integers are accepted here as
// well. Text that does not look like a number stays text even in a REAL column, and gives nothing
// here instead of SQLite's silent 0.0.
std::optional<double> real_column(const sqlite::Statement& statement, int column) {
  int type = statement.column_type(column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return statement.column_double(column);
}

// The select must have the id as its first column; `what` only completes the error text. An empty
// table gives an empty list, not a failure.
Result<std::vector<std::string>> read_ids(App& app, std::string_view select, std::string_view what) {
  auto db = TRY(init_alerts_db(app));
  auto statement = sqlite::Statement::prepare(db, select);
  if (!statement) return fail(fmt::format("Failed to prepare query: {}", statement.error()));
  std::vector<std::string> ids;
  auto row = statement->step();
  if (!row) return fail(fmt::format("Failed to query {}: {}", what, row.error()));
  while (row && *row) {
    // A row whose id is not stored as text is passed over, and the reading goes on with the next
    // one.
    if (auto id = text_column(*statement, 0)) ids.push_back(std::move(*id));
    row = statement->step();
  }
  return ids;
}

// The statement must have ?1 as its only parameter, since nothing else is bound. `failure`
// prefixes the errors of preparing, binding and running, while an error from the opening is passed
// on with its own text.
Result<void> run_with_text(App& app, std::string_view sql, std::string_view value, std::string_view failure) {
  auto db = TRY(init_alerts_db(app));
  auto statement = sqlite::Statement::prepare(db, sql);
  if (!statement) return fail(fmt::format("{}: {}", failure, statement.error()));
  if (auto bound = statement->bind_text(1, value); !bound) return fail(fmt::format("{}: {}", failure, bound.error()));
  if (auto ran = statement->run(); !ran) return fail(fmt::format("{}: {}", failure, ran.error()));
  return {};
}

// Runs a load's database work on the blocking pool; a job that ends by an exception answers
// "Task join error: {}".
template <class T>
Result<T> on_blocking_pool(App& app, Result<T> (*work)(App&)) {
  // The job holds `app` by reference, so this relies on run_blocking not returning before the job
  // has ended. Exceptions are caught inside the job and become ordinary failures for the caller.
  return app.runtime().run_blocking([&app, work]() -> Result<T> {
    try {
      return work(app);
    } catch (const std::exception& e) {
      return fail(fmt::format("Task join error: {}", e.what()));
    } catch (...) {
      return fail(std::string("Task join error: the job ended abnormally"));
    }
  });
}

}  // namespace

OrderedJson MapRegion::to_json() const {
  return OrderedJson{{"tile_code", tile_code},
                     {"name", name},
                     {"bounds", OrderedJson{{"north", north}, {"south", south}, {"east", east}, {"west", west}}}};
}

Result<sqlite::Connection> init_alerts_db(App& app) {
  auto dir = TRY(app.data_dir());
  std::error_code ec;
  // SQLite creates a missing file but not a missing directory, so this comes before the opening. A
  // directory that already exists sets no error.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Failed to create data dir: {}", ec.message()));
  // NOMUTEX leaves out SQLite's own lock on the connection, so one connection must not be used by
  // two threads at once. That holds as long as each operation opens its own and does not share it.
  auto db = sqlite::Connection::open(
      dir / kAlertsDbName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(fmt::format("Failed to open alerts database: {}", db.error()));
  // The first table that fails ends the opening, and the connection closes with the return.
  for (const auto& table : kTables) {
    if (auto created = db->exec(table.sql); !created)
      return fail(fmt::format("Failed to create {} table: {}", table.name, created.error()));
  }
  // A purge that fails (a busy file, say) must not keep the database from being used.
  bool purge_due = true;
  // The inner scope finalizes the query before the DELETE runs on the same connection.
  if (auto due = sqlite::Statement::prepare(*db, kAnySeenEventToPurge)) {
    auto found = due->step();
    // Only a clean answer of "no row" skips the purge: a step that succeeds with false makes this
    // false. A found row or a failed step leaves it true, and so does a query that could not be
    // prepared, so in doubt the DELETE is tried.
    purge_due = !found || *found;
  }
  if (purge_due) (void)db->exec(kPurgeSeenEvents);
  return std::move(*db);
}

Result<std::vector<std::string>> read_seen_events(App& app) { return read_ids(app, kSelectSeenEvents, "seen events"); }
Result<std::vector<std::string>> read_seen_alerts(App& app) { return read_ids(app, kSelectSeenAlerts, "seen alerts"); }

// Failure is reported only when the database cannot be opened. A missing row, a value that is not
// text, broken JSON and JSON that AlertSettings does not accept all give the same empty optional,
// so a caller cannot tell them apart.
Result<std::optional<AlertSettings>> read_settings(App& app) {
  auto db = TRY(init_alerts_db(app));
  auto statement = sqlite::Statement::prepare(db, kSelectSettings);
  if (!statement) return std::optional<AlertSettings>{};
  auto row = statement->step();
  if (!row || !*row) return std::optional<AlertSettings>{};
  auto text = text_column(*statement, 0);
  if (!text) return std::optional<AlertSettings>{};
  auto parsed = parse_strict_json(*text);
  if (!parsed) return std::optional<AlertSettings>{};
  auto settings = AlertSettings::from_json(*parsed);
  if (!settings) return std::optional<AlertSettings>{};
  return std::optional<AlertSettings>(std::move(*settings));
}

Result<std::vector<std::string>> load_seen_events(App& app) { return on_blocking_pool(app, read_seen_events); }
Result<std::vector<std::string>> load_seen_alerts(App& app) { return on_blocking_pool(app, read_seen_alerts); }
Result<std::optional<AlertSettings>> load_settings(App& app) { return on_blocking_pool(app, read_settings); }

Result<void> save_settings(App& app, const AlertSettings& settings) {
  auto db = TRY(init_alerts_db(app));
  std::string text;
  // Serializing can throw, so the exception is turned into a failed Result before any statement
  // touches the stored row.
  try {
    text = settings.to_compact_text();
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize settings: {}", e.what()));
  }
  auto statement = sqlite::Statement::prepare(db, kSaveSettings);
  if (!statement) return fail(fmt::format("Failed to save settings: {}", statement.error()));
  if (auto bound = statement->bind_text(1, text); !bound)
    return fail(fmt::format("Failed to save settings: {}", bound.error()));
  if (auto ran = statement->run(); !ran) return fail(fmt::format("Failed to save settings: {}", ran.error()));
  return {};
}

namespace {

// Every id in one transaction on one connection: a large answer costs one opening and one sync,
// not one of each per id.
Result<void> record_all(App& app, std::string_view sql, const std::vector<std::string>& ids, std::string_view failure) {
  // Returning here spares an empty list the opening, with its table checks and purge.
  if (ids.empty()) return {};
  auto db = TRY(init_alerts_db(app));
  // For use once the transaction has begun. The result of ROLLBACK is dropped so that the error
  // that caused it is the one reported; none of the ids stay recorded then.
  auto failed = [&](const std::string& error) -> Result<void> {
    (void)db.exec("ROLLBACK");
    return fail(fmt::format("{}: {}", failure, error));
  };
  // IMMEDIATE takes the write lock now, so a conflict with another writer shows here and not
  // halfway through the inserts. If it fails there is no transaction to roll back, hence the plain
  // fail.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(fmt::format("{}: {}", failure, begun.error()));
  {
    // The block ends the statement's life before COMMIT. One prepared statement serves all the
    // ids.
    auto statement = sqlite::Statement::prepare(db, sql);
    if (!statement) return failed(statement.error());
    for (const auto& id : ids) {
      // SQLite refuses to bind to a statement that has been stepped and not reset. On the first
      // pass this changes nothing.
      statement->reset();
      if (auto bound = statement->bind_text(1, id); !bound) return failed(bound.error());
      if (auto ran = statement->run(); !ran) return failed(ran.error());
    }
  }
  // A COMMIT that fails, on a busy file for example, can leave the transaction open, so it goes
  // through the rollback too.
  if (auto committed = db.exec("COMMIT"); !committed) return failed(committed.error());
  return {};
}

}  // namespace

Result<void> record_seen_events(App& app, const std::vector<std::string>& event_ids) {
  return record_all(app, kRecordSeenEvent, event_ids, "Failed to record seen events");
}

Result<void> record_seen_alerts(App& app, const std::vector<std::string>& alert_ids) {
  return record_all(app, kRecordSeenAlert, alert_ids, "Failed to record seen alerts");
}

Result<void> register_map(App& app, const MapRegion& region) {
  auto db = TRY(init_alerts_db(app));
  auto statement = sqlite::Statement::prepare(db, kRegisterMap);
  if (!statement) return fail(fmt::format("Failed to register map: {}", statement.error()));
  // The lambda gives TRY_VOID a place to return to, so that the error of whichever bind or run
  // fails first gets its prefix at a single point below.
  auto bind = [&]() -> Result<void> {
    TRY_VOID(statement->bind_text(1, region.tile_code));
    TRY_VOID(statement->bind_text(2, region.name));
    TRY_VOID(statement->bind_double(3, region.north));
    TRY_VOID(statement->bind_double(4, region.south));
    TRY_VOID(statement->bind_double(5, region.east));
    TRY_VOID(statement->bind_double(6, region.west));
    return statement->run();
  };
  if (auto done = bind(); !done) return fail(fmt::format("Failed to register map: {}", done.error()));
  return {};
}

// Removing a tile code that is not registered succeeds, because a DELETE that matches no row is
// not an error.
Result<void> unregister_map(App& app, std::string_view tile_code) {
  return run_with_text(app, kUnregisterMap, tile_code, "Failed to unregister map");
}

Result<std::vector<MapRegion>> get_registered_maps(App& app) {
  auto db = TRY(init_alerts_db(app));
  auto statement = sqlite::Statement::prepare(db, kSelectMaps);
  if (!statement) return fail(fmt::format("Failed to prepare query: {}", statement.error()));
  auto row = statement->step();
  if (!row) return fail(fmt::format("Failed to query maps: {}", row.error()));
  std::vector<MapRegion> regions;
  while (row && *row) {
    // The column numbers follow the order of the names in kSelectMaps and must change with it.
    auto tile_code = text_column(*statement, 0);
    auto name = text_column(*statement, 1);
    auto north = real_column(*statement, 2);
    auto south = real_column(*statement, 3);
    auto east = real_column(*statement, 4);
    auto west = real_column(*statement, 5);
    // One unreadable field drops the whole region: a row with text in `north` is left out, while
    // the rows around it are still returned.
    if (tile_code && name && north && south && east && west)
      regions.push_back(MapRegion{std::move(*tile_code), std::move(*name), *north, *south, *east, *west});
    row = statement->step();
  }
  return regions;
}

}  // namespace tovra::alerts
