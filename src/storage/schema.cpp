/*
 * Holds the SQL script of the storage file and runs it inside one transaction. Most record tables
 * keep the whole record in data_json and repeat a few of its values as columns, so that queries
 * can filter and sort without parsing JSON. Each statement can be repeated without effect, so
 * create_schema takes the same path for a new file and an existing one. Errors go back to the
 * caller after an attempt to end the transaction.
 */
#include "storage/schema.h"

namespace tovra::storage {

// Column names must match the field lists in records.cpp, which build the INSERT statements. A
// column added to a CREATE TABLE here reaches new files only; on an existing file an INSERT naming
// it would fail. The tables keep SQLite's hidden rowid, which the listing of shared_destinations
// sorts by, so WITHOUT ROWID would break it. The CHECK on tile_manifest admits id 1 alone, so it
// holds at most one row. In schema_version the number itself is the key: inserting 2 instead of 1
// would add a second row beside the old one.
const std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS user_pins (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'CUSTOM',
    latitude REAL NOT NULL,
    longitude REAL NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    visibility TEXT NOT NULL DEFAULT 'private',
    is_active INTEGER NOT NULL DEFAULT 1,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'local-only',
    server_version INTEGER,
    linked_destination_id TEXT,
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pins_category ON user_pins(category);
CREATE INDEX IF NOT EXISTS idx_pins_active ON user_pins(is_active);
CREATE INDEX IF NOT EXISTS idx_pins_sync ON user_pins(sync_status);
CREATE INDEX IF NOT EXISTS idx_pins_coords ON user_pins(latitude, longitude);

CREATE TABLE IF NOT EXISTS emergency_destinations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'custom',
    priority INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'local-only',
    server_version INTEGER,
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dest_category ON emergency_destinations(category);
CREATE INDEX IF NOT EXISTS idx_dest_sync ON emergency_destinations(sync_status);

CREATE TABLE IF NOT EXISTS vehicle_profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    vehicle_type TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    last_used INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vp_default ON vehicle_profiles(is_default);
CREATE INDEX IF NOT EXISTS idx_vp_type ON vehicle_profiles(vehicle_type);

CREATE TABLE IF NOT EXISTS user_preferences (
    id TEXT PRIMARY KEY CHECK (id = 'user-preferences'),
    data_json TEXT NOT NULL,
    last_updated INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS route_history (
    id TEXT PRIMARY KEY,
    calculated_at INTEGER NOT NULL,
    destination_id TEXT,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rh_calc ON route_history(calculated_at);

CREATE TABLE IF NOT EXISTS pin_collections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    collection_type TEXT NOT NULL DEFAULT 'general',
    is_active INTEGER NOT NULL DEFAULT 1,
    sync_status TEXT NOT NULL DEFAULT 'local-only',
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    data_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS shared_destinations (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'pending',
    expires_at INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sd_expires ON shared_destinations(expires_at);
CREATE INDEX IF NOT EXISTS idx_sd_status ON shared_destinations(status);

CREATE TABLE IF NOT EXISTS tracks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    track_type TEXT NOT NULL DEFAULT 'recorded',
    status TEXT NOT NULL DEFAULT 'completed',
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tracks_type ON tracks(track_type);
CREATE INDEX IF NOT EXISTS idx_tracks_status ON tracks(status);

CREATE TABLE IF NOT EXISTS saved_trips (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    data_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS map_tiles (
    id TEXT PRIMARY KEY,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    user_id TEXT,
    tier TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    bounds_json TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    download_date INTEGER NOT NULL,
    last_used INTEGER NOT NULL,
    data_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mt_code ON map_tiles(code);
CREATE INDEX IF NOT EXISTS idx_mt_user ON map_tiles(user_id);
CREATE INDEX IF NOT EXISTS idx_mt_active ON map_tiles(is_active);

CREATE TABLE IF NOT EXISTS map_styles (
    id TEXT PRIMARY KEY,
    tile_code TEXT NOT NULL,
    style_type TEXT NOT NULL,
    style_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    version INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS tile_manifest (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data_json TEXT NOT NULL,
    fetched_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS geocoding_cache (
    id TEXT PRIMARY KEY,
    query TEXT NOT NULL,
    results_json TEXT NOT NULL,
    cached_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    hit_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_gc_expires ON geocoding_cache(expires_at);

INSERT OR IGNORE INTO schema_version (version) VALUES (1);
)SQL";

// One transaction: a first start pays one commit (one sync) instead of one per statement, and a
// script that fails midway leaves no half-made schema behind.
Result<void> create_schema(sqlite::Connection& db) {
  // IMMEDIATE takes the write lock at once, so a file locked by another writer is reported here,
  // before any statement of the script has run and with nothing to undo. The connection must not
  // already be in a transaction, since SQLite does not nest BEGIN.
  TRY_VOID(db.exec("BEGIN IMMEDIATE"));
  if (auto created = db.exec(kSchemaScript); !created) {
    // Some errors, such as a full disk, can make SQLite roll back by itself, and a second ROLLBACK
    // would then fail. Autocommit is off only while a transaction is open, so zero means there is
    // still one to end. The result of the ROLLBACK is dropped so that the caller gets the error
    // that started it.
    if (!sqlite3_get_autocommit(db.get())) (void)db.exec("ROLLBACK");
    return created;
  }
  // A COMMIT can fail and leave the transaction open, so it needs the same check as the script.
  // Without the ROLLBACK the connection would keep its write lock and refuse the next BEGIN.
  if (auto committed = db.exec("COMMIT"); !committed) {
    if (!sqlite3_get_autocommit(db.get())) (void)db.exec("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace tovra::storage
