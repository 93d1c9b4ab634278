/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into Result errors that
 * carry SQLite's text. A connection is opened first; a statement is then compiled against its raw
 * handle, bound, stepped and read column by column. The statement borrows that handle and uses it
 * for error texts, while each owner releases its own handle on destruction.
 */
#include "framework/sqlite.h"

#include <utility>

#include <fmt/format.h>

namespace tovra::sqlite {

// Prefers the connection's message, which is more specific, and falls back to the generic text for
// `rc` without a connection or when it has recorded no error.
std::string error_text(sqlite3* db, int rc) {
  if (db && sqlite3_errcode(db) != SQLITE_OK) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

Connection::~Connection() { close(); }

// The source is left null, so only one of the two destructors closes the handle.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  // Unlike sqlite3_close, the v2 form does not refuse while statements are open: it defers the
  // release until the last is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  // c_str() would end at an embedded NUL and name a different file.
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return fail("path contains an interior nul byte");
  // SQLite sets itself up on the first open and checks a flag without a lock on every later one;
  // doing it once behind a static makes that set-up happen before any thread's open.
  static const int initialized = sqlite3_initialize();
  if (initialized != SQLITE_OK) return fail(sqlite3_errstr(initialized));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message; the text is copied
    // before the handle is closed.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte is the primary code: SQLITE_CANTOPEN_ISDIR, 526, masks to 14, SQLITE_CANTOPEN.
    if ((rc & 0xff) == SQLITE_CANTOPEN) text = fmt::format("{}: {}", text, name);
    if (db) sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  // A string_view need not end in a NUL, which sqlite3_exec requires. The batch stops at its first
  // failure; statements before it have already run.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  Statement s;
  s.db_ = db.get();
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &s.stmt_, &tail);
  if (rc != SQLITE_OK) return fail(error_text(db.get(), rc));
  // Blank or comment-only text compiles without error but gives no statement.
  if (!s.stmt_) return fail("statement is empty");
  return s;
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(error_text(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may die after the call.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, const void* data, size_t size) {
  // A null pointer would bind NULL, so size 0 passes a non-null one and binds an empty blob.
  return check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_, rc));
}

Result<void> Statement::run() {
  // Any rows are discarded; an INSERT without RETURNING ends on the first step.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bindings; clearing them makes parameters not bound again read as NULL.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  const auto* p = sqlite3_column_text(stmt_, i);
  // Asked after the text, because fetching it may convert the value: integer 42 becomes "42", 2
  // bytes.
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_opt_text(int i) const {
  // Checked first, since column_text turns NULL into an empty string.
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

std::string Statement::column_blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  // SQLite returns null for a zero-length blob too, so it and NULL both read as empty.
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace tovra::sqlite
