#include "sqlite_search/search_db.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "framework/data_dir.h"

namespace tovra::sqlite_search {
namespace {

int deny_attach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// The framework adds the path to SQLite's "unable to open" text; the answer carries SQLite's
// own text after the path it already names.
std::string sqlite_open_error(std::string text, const std::string& path) {
  const std::string suffix = ": " + path;
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

Result<void> bind_one(sqlite::Statement& stmt, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return stmt.bind_null(index);
    case Json::value_t::boolean:
      return stmt.bind_int64(index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return stmt.bind_int64(index, value.get<std::int64_t>());
    // Above the signed range the value keeps its 64 bits.
    case Json::value_t::number_unsigned:
      return stmt.bind_int64(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return stmt.bind_double(index, value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return stmt.bind_text(index, text);
    }
    default:
      return stmt.bind_text(index, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// About the bytes `col` adds to the answer's JSON text: a blob byte takes up to four ("255,"), a
// text byte one and an escaped one up to six (\u0001), a number up to 25.
std::uint64_t answer_bytes(const sqlite::Statement& stmt, int col) {
  int type = stmt.column_type(col);  // before the length: asking for it may convert the value
  if (type == SQLITE_BLOB) return 2 + 4 * static_cast<std::uint64_t>(sqlite3_column_bytes(stmt.get(), col));
  if (type != SQLITE_TEXT) return 25;
  const unsigned char* text = sqlite3_column_text(stmt.get(), col);
  auto length = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), col));
  std::uint64_t bytes = 2 + length;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < 0x20)
      bytes += 5;
    else if (text[i] == '"' || text[i] == '\\')
      bytes += 1;
  }
  return bytes;
}

Json column_value(const sqlite::Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case SQLITE_INTEGER:
      return stmt.column_int64(col);
    case SQLITE_FLOAT: {
      double v = stmt.column_double(col);
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case SQLITE_TEXT:
      return lossy_utf8(stmt.column_text(col));
    case SQLITE_BLOB: {
      std::string bytes = stmt.column_blob(col);
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(bytes.size());
      for (unsigned char b : bytes) out.push_back(b);
      return out;
    }
    default:
      return nullptr;
  }
}

Result<sqlite::Statement> prepare(const sqlite::Connection& db, const std::string& sql) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (stmt) return stmt;
  int offset = sqlite3_error_offset(db.get());
  if (offset >= 0) return fail(fmt::format("{} in {} at offset {}", stmt.error(), sql, offset));
  return fail(stmt.error());
}

}  // namespace

Result<sqlite::Connection> open_search_db(const std::string& name, const std::string& local_path) {
  // SQLite would open a private temporary database for an empty path and answer success.
  if (local_path.empty()) return fail(fmt::format("open {} @ : no database path given", name));
  if (auto nul = local_path.find('\0'); nul != std::string::npos)
    return fail(fmt::format("open {} @ {}: nul byte found in provided data at position: {}", name, local_path, nul));
  auto db = sqlite::Connection::open(local_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(fmt::format("open {} @ {}: {}", name, local_path, sqlite_open_error(db.error(), local_path)));
  if (int rc = sqlite3_set_authorizer(db->get(), deny_attach, nullptr); rc != SQLITE_OK)
    return fail(fmt::format("open {} @ {}: {}", name, local_path, sqlite::error_text(db->get(), rc)));
  return db;
}

Result<Json> run_query(const sqlite::Connection& db, const std::string& sql, const Json& params) {
  auto stmt = TRY(prepare(db, sql));
  std::vector<std::string> names;
  for (int i = 0; i < stmt.column_count(); ++i) names.push_back(stmt.column_name(i));

  int needed = stmt.parameter_count();
  if (params.size() != static_cast<size_t>(needed))
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  for (int i = 0; i < needed; ++i) TRY_VOID(bind_one(stmt, i + 1, params[static_cast<size_t>(i)]));

  Json rows = Json::array();
  std::uint64_t size = 2;
  for (;;) {
    bool more = TRY(stmt.step());
    if (!more) break;
    // Counted before the row is built: an answer too large to hold fails instead of ending the
    // program when memory runs out.
    for (int i = 0; i < static_cast<int>(names.size()); ++i)
      size += 4 + names[static_cast<size_t>(i)].size() + answer_bytes(stmt, i);
    if (size > kMaxAnswerBytes)
      return fail(fmt::format("query answer too large: more than {} MiB of JSON; ask for fewer rows or columns",
                              kMaxAnswerBytes >> 20));
    Json row = Json::object();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) row[names[static_cast<size_t>(i)]] = column_value(stmt, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> open_named(SqliteSearchState& state, const std::string& name, const std::string& local_path) {
  auto db = TRY(open_search_db(name, local_path));  // before the lock: a slow open holds up nobody
  std::lock_guard lock(state.connections_mutex);
  state.connections.insert_or_assign(name, std::move(db));
  return {};
}

bool is_open(SqliteSearchState& state, const std::string& name) {
  std::lock_guard lock(state.connections_mutex);
  return state.connections.contains(name);
}

void close_named(SqliteSearchState& state, const std::string& name) {
  std::lock_guard lock(state.connections_mutex);
  state.connections.erase(name);
}

Result<Json> query_named(SqliteSearchState& state, const std::string& name, const std::string& sql,
                         const Json& params) {
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(name);
  if (it == state.connections.end()) return fail(fmt::format("no open connection: {}", name));
  return run_query(it->second, sql, params);
}

}  // namespace tovra::sqlite_search
