#include "storage/store.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <exception>

#include <fmt/format.h>

#include "framework/written_form.h"

namespace tovra::storage {

LockedDb::LockedDb(StorageState& state, std::unique_lock<std::mutex> lock)
    : state_(&state), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LockedDb::~LockedDb() {
  // An exception unwinding through a holder may have left a statement or a transaction half
  // done; mark the lock so that nobody trusts the connection afterwards.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned_ = true;
}

Result<LockedDb> lock_db(StorageState& state) {
  std::unique_lock lock(state.mutex_);
  if (state.poisoned_) return fail(fmt::format("DB lock poisoned: {}", kPoisonedLockText));
  return LockedDb(state, std::move(lock));
}

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

std::string invalid_column(const sqlite::Statement& statement, int index) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(statement.column_type(index)), index,
                     statement.column_name(index));
}

// Stored text parsed; nullopt when it does not parse. Stored records were checked on the way in,
// so the depth limit only guards against rows written by other means.
std::optional<Json> parse_stored(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Members in byte order of their keys at every level: what parsing into a Json and converting
// the answer would give, without building the tree twice. A duplicate key has already been
// merged by the parser (the last value wins, as in a Json).
void sort_members(OrderedJson& value) {
  if (value.is_object()) {
    auto& map = *value.get_ptr<OrderedJson::object_t*>();
    auto& members = static_cast<OrderedJson::object_t::Container&>(map);
    auto by_key = [&](size_t a, size_t b) { return members[a].first < members[b].first; };
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!std::is_sorted(order.begin(), order.end(), by_key)) {
      // Keys are const inside the map, so the members move into a new one in key order.
      std::sort(order.begin(), order.end(), by_key);
      OrderedJson::object_t sorted;
      auto& entries = static_cast<OrderedJson::object_t::Container&>(sorted);
      entries.reserve(members.size());
      for (size_t i : order) entries.emplace_back(members[i].first, std::move(members[i].second));
      map = std::move(sorted);
    }
    for (auto& member : members) sort_members(member.second);
  } else if (value.is_array()) {
    for (auto& element : *value.get_ptr<OrderedJson::array_t*>()) sort_members(element);
  }
}

std::optional<OrderedJson> parse_stored_ordered(std::string_view text) {
  auto parsed = parse_ordered_json(text);
  if (!parsed) return std::nullopt;
  sort_members(*parsed);
  return std::move(*parsed);
}

}  // namespace

Result<std::string> column_as_text(const sqlite::Statement& statement, int index) {
  if (statement.column_type(index) != SQLITE_TEXT) return fail(invalid_column(statement, index));
  return statement.column_text(index);
}

Result<std::int64_t> column_as_int64(const sqlite::Statement& statement, int index) {
  if (statement.column_type(index) != SQLITE_INTEGER) return fail(invalid_column(statement, index));
  return statement.column_int64(index);
}

Result<Listing> collect_rows(sqlite::Statement& statement) {
  Listing listing;
  std::string& out = listing.text;
  WrittenRecord scratch;
  out.push_back('[');
  for (;;) {
    bool has_row = TRY(statement.step());
    if (!has_row) break;
    if (statement.column_type(0) != SQLITE_TEXT) continue;
    // The row's bytes are read where SQLite holds them, valid until the next step.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    std::string_view text(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (text == "null") continue;
    size_t mark = out.size();
    if (mark > 1) out.push_back(',');
    if (is_written_form(text)) {
      out.append(text);
      continue;
    }
    // A record stored as the interface sent it: written out again without building it.
    if (write_in_written_form(text, scratch, kMaxJsonDepth, false)) {
      if (scratch.text == "null")
        out.resize(mark);
      else
        out.append(scratch.text);
      continue;
    }
    auto value = parse_stored_ordered(text);
    if (!value || value->is_null()) {
      out.resize(mark);
      continue;
    }
    append_written_form(out, *value);
  }
  out.push_back(']');
  return listing;
}

Result<Json> first_row_json(sqlite::Statement& statement) {
  bool has_row = TRY(statement.step());
  if (!has_row) return Json(nullptr);
  auto text = TRY(column_as_text(statement, 0));
  auto value = parse_stored(text);
  if (!value) return Json(nullptr);
  return std::move(*value);
}

Result<Listing> generic_get_all(LockedDb& db, std::string_view table, std::string_view clause) {
  auto statement = TRY(sqlite::Statement::prepare(db.db(), fmt::format("SELECT data_json FROM {} {}", table, clause)));
  return collect_rows(statement);
}

Result<void> generic_delete(LockedDb& db, std::string_view table, std::string_view id) {
  auto statement = TRY(sqlite::Statement::prepare(db.db(), fmt::format("DELETE FROM {} WHERE id = ?1", table)));
  TRY_VOID(statement.bind_text(1, id));
  return statement.run();
}

std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace tovra::storage
