#pragma once
// The file format of tovra_data.db: every table, default, check and index. The script only
// creates what is missing, so it runs on every start and never alters an existing table.
#include <string_view>

#include "framework/result.h"
#include "framework/sqlite.h"

namespace tovra::storage {

// Run once right after opening, before the schema.
inline constexpr std::string_view kConnectionPragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

extern const std::string_view kSchemaScript;

// Runs the script in one transaction; SQLite's text of the first failing statement otherwise, and
// then nothing of it is kept.
Result<void> create_schema(sqlite::Connection& db);

}  // namespace tovra::storage
