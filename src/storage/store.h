#pragma once
// Shared access to the user database: one connection behind one lock, the generic listing and
// deletion, the row filter and the bulk-import transaction.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/sqlite.h"

namespace tovra::storage {

inline constexpr std::string_view kLogTarget = "tovra_maps_macos::storage";

class LockedDb;
class StorageState;
Result<LockedDb> lock_db(StorageState& state);

// The store's state: the single connection to tovra_data.db and its lock. The lock is poisoned
// when a command ends abnormally (an exception) while holding it; nothing clears the mark, so
// no later command can work on a connection left in an unknown state.
class StorageState {
 public:
  static constexpr std::string_view kTypeName = "tovra_maps_macos::storage::StorageState";

  explicit StorageState(sqlite::Connection db) : db_(std::move(db)) {}

 private:
  friend class LockedDb;
  friend Result<LockedDb> lock_db(StorageState& state);
  std::mutex mutex_;
  bool poisoned_ = false;
  sqlite::Connection db_;
};

// The connection while the lock is held. Leaving the scope by an exception poisons the lock.
class LockedDb {
 public:
  LockedDb(LockedDb&& other) noexcept = default;
  LockedDb& operator=(LockedDb&&) = delete;
  ~LockedDb();

  sqlite::Connection& db() { return state_->db_; }

 private:
  friend Result<LockedDb> lock_db(StorageState& state);
  LockedDb(StorageState& state, std::unique_lock<std::mutex> lock);
  StorageState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// Takes the lock, waiting for another holder; "DB lock poisoned: {}" when it is poisoned.
Result<LockedDb> lock_db(StorageState& state);

// A list answer, already written as the JSON text of its array (what the page receives).
struct Listing {
  std::string text;
};

// "SELECT data_json FROM {table} {clause}" through the row filter. Table and clause are fixed
// texts of the calling command, never caller input. `helpers`: see collect_rows.
Result<Listing> generic_get_all(LockedDb& db, std::string_view table, std::string_view clause,
                                Runtime* helpers = nullptr);

// "DELETE FROM {table} WHERE id = ?1"; succeeds whether or not a row matched.
Result<void> generic_delete(LockedDb& db, std::string_view table, std::string_view id);

// Steps a prepared statement to its end, collecting the JSON of each row's first column as the
// answer writes it (members in byte order of their keys, as a parsed Json has them). Rows that
// are not text, do not parse, or are JSON null are left out. A failure while stepping is the
// answer: a partial listing must not pass for the whole one. A row already in its written form
// (written_form.h) is passed through as it is; only the others are parsed and written again.
// The rows are joined as stored first and checked afterwards; with `helpers`, free workers of
// that run time share the checking of a large listing (the statement stays on this thread).
Result<Listing> collect_rows(sqlite::Statement& statement, Runtime* helpers = nullptr);

// The first column of the first row, parsed: null without a row or when it does not parse.
// A first column that is not text is an error, named as the column's type.
Result<Json> first_row_json(sqlite::Statement& statement);

// The first column as text, or an error naming its type ("Invalid column type Integer at index: 0,
// name: data_json").
Result<std::string> column_as_text(const sqlite::Statement& statement, int index);
Result<std::int64_t> column_as_int64(const sqlite::Statement& statement, int index);

// Milliseconds since the Unix epoch; 0 when the clock stands before it.
std::int64_t now_millis();

}  // namespace tovra::storage
