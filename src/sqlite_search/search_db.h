#pragma once
// Search databases are downloaded files queried with SQL text from the interface. They are
// opened read-only, without URI interpretation of the path, and with ATTACH refused, so a query
// can read nothing but the database it was sent to.
#include <cstdint>
#include <string>

#include "framework/json.h"
#include "framework/result.h"
#include "framework/sqlite.h"
#include "sqlite_search/sqlite_search_state.h"

namespace tovra::sqlite_search {

// Opens `local_path` read-only; the error is "open {name} @ {path}: {SQLite's text}".
Result<sqlite::Connection> open_search_db(const std::string& name, const std::string& local_path);

// The largest answer a query may give, measured as JSON text.
inline constexpr std::uint64_t kMaxAnswerBytes = 256ull << 20;

// The value bound for one JSON parameter is decided by its JSON type (see bind_params).
// Runs the first statement of `sql` with `params` bound by position; one object per row.
Result<Json> run_query(const sqlite::Connection& db, const std::string& sql, const Json& params);

Result<void> open_named(SqliteSearchState& state, const std::string& name, const std::string& local_path);
bool is_open(SqliteSearchState& state, const std::string& name);
void close_named(SqliteSearchState& state, const std::string& name);
Result<Json> query_named(SqliteSearchState& state, const std::string& name, const std::string& sql, const Json& params);

}  // namespace tovra::sqlite_search
