#pragma once
// Every SQLite connection of the program is opened here: explicit open flags, extended result
// codes, a 5,000 ms busy time-out. URI names are interpreted only when the caller passes
// SQLITE_OPEN_URI. Texts are bound with their length (an embedded NUL stays part of the value).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with exactly `flags` (SQLITE_OPEN_*). The error is SQLite's text, with the path
  // behind a colon when the file cannot be opened.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  // Runs a batch of statements.
  Result<void> exec(std::string_view sql);
  // SQLite's text for the connection's last error.
  std::string last_error() const;
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  static Result<Statement> prepare(const Connection& db, std::string_view sql);

  // Parameters count from 1.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, const void* data, size_t size);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  int parameter_count() const;

  // True when a row is ready, false when done; SQLite's text on failure.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Result<void> run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }
  std::int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;  // bytes as stored
  std::optional<std::string> column_opt_text(int i) const;
  std::string column_blob(int i) const;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Result<void> check_bind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// SQLite's text for a result code on a connection (or without one).
std::string error_text(sqlite3* db, int rc);

}  // namespace tovra::sqlite
