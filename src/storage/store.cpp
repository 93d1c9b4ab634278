#include "storage/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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

namespace {

// A row's text inside the listing being built (without the comma before it).
struct RowSpan {
  size_t begin;
  size_t length;
};

// The rows of one stretch of the listing that are not in their written form: each written
// again into `text`, or left out (`length` npos) when it does not parse or is JSON null.
struct Rewrites {
  struct Row {
    size_t index;  // into the listing's rows
    size_t begin;  // in `text`
    size_t length;
  };
  std::string text;
  std::vector<Row> rows;
  std::exception_ptr error;
};

constexpr size_t kLeftOut = static_cast<size_t>(-1);

// Checks rows [first, last) of the listing; the ones not in their written form go to `rewrites`.
void check_rows(std::string_view listing, const std::vector<RowSpan>& rows, size_t first, size_t last,
                Rewrites& rewrites) {
  WrittenRecord scratch;
  for (size_t i = first; i < last; ++i) {
    std::string_view text = listing.substr(rows[i].begin, rows[i].length);
    if (is_written_form(text)) continue;
    size_t begin = rewrites.text.size();
    // A record stored as the interface sent it: written out again without building it.
    if (write_in_written_form(text, scratch, kMaxJsonDepth, false)) {
      if (scratch.text == "null") {
        rewrites.rows.push_back({i, 0, kLeftOut});
      } else {
        rewrites.text.append(scratch.text);
        rewrites.rows.push_back({i, begin, scratch.text.size()});
      }
      continue;
    }
    auto value = parse_stored_ordered(text);
    if (!value || value->is_null()) {
      rewrites.rows.push_back({i, 0, kLeftOut});
      continue;
    }
    append_written_form(rewrites.text, *value);
    rewrites.rows.push_back({i, begin, rewrites.text.size() - begin});
  }
}

// Below this much text a listing is checked on the command's own thread alone.
constexpr size_t kShareAbove = 256 * 1024;
// About this much text per stretch handed to one thread.
constexpr size_t kStretchBytes = 64 * 1024;
constexpr size_t kMaxHelpers = 3;

// Runs `check(k)` for every k in [0, count): on the calling thread, and on workers of `runtime`
// that are free to help. The caller takes whatever stretch nobody has taken yet, so it never waits
// for a helper that has not started; it waits only for stretches already being checked. A helper
// that starts after the last stretch was taken touches nothing but the shared counter.
void check_stretches(Runtime* runtime, size_t count, const std::function<void(size_t)>& check,
                     std::vector<Rewrites>& results) {
  struct Shared {
    explicit Shared(size_t n) : done(static_cast<std::ptrdiff_t>(n)) {}
    std::atomic<size_t> next{0};
    std::latch done;
  };
  auto shared = std::make_shared<Shared>(count);
  const auto* body = &check;
  auto* out = &results;
  auto work = [shared, body, out, count] {
    for (size_t k; (k = shared->next.fetch_add(1)) < count;) {
      try {
        (*body)(k);
      } catch (...) {
        (*out)[k].error = std::current_exception();
      }
      shared->done.count_down();
    }
  };
  if (runtime) {
    size_t helpers = std::min({count - 1, kMaxHelpers, size_t{std::thread::hardware_concurrency()} / 2});
    for (size_t h = 0; h < helpers; ++h)
      if (!runtime->post(Lane::Worker, work)) break;
  }
  work();
  shared->done.wait();
  for (auto& r : results)
    if (r.error) std::rethrow_exception(r.error);
}

// The size of the last answer of each listing statement (fixed texts of the commands, so few):
// the next listing reserves about as much, and its text is not moved again and again as it grows.
class SizeHints {
 public:
  size_t get(const char* sql) {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(sql);
    return it == sizes_.end() ? 0 : it->second;
  }
  void set(const char* sql, size_t size) {
    std::lock_guard lock(mutex_);
    sizes_[sql] = size;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> sizes_;
};

SizeHints& size_hints() {
  static SizeHints hints;
  return hints;
}

}  // namespace

Result<Listing> collect_rows(sqlite::Statement& statement, Runtime* helpers) {
  Listing listing;
  std::string& out = listing.text;
  std::vector<RowSpan> rows;
  const char* sql = sqlite3_sql(statement.get());
  if (sql) {
    size_t hint = size_hints().get(sql);
    out.reserve(hint + hint / 8);
  }
  // First the rows as stored, joined into the array: for records in their written form this is
  // already the answer.
  out.push_back('[');
  for (;;) {
    bool has_row = TRY(statement.step());
    if (!has_row) break;
    if (statement.column_type(0) != SQLITE_TEXT) continue;
    // The row's bytes are read where SQLite holds them, valid until the next step.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    std::string_view text(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (text == "null") continue;
    if (!rows.empty()) out.push_back(',');
    rows.push_back({out.size(), text.size()});
    out.append(text);
  }
  out.push_back(']');
  if (sql) size_hints().set(sql, out.size());
  if (rows.empty()) return listing;

  // Then every row checked (a row written by other means must not break the answer), in
  // stretches that free workers may share.
  std::vector<size_t> bounds{0};
  if (helpers && out.size() > kShareAbove) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].begin - rows[bounds.back()].begin >= kStretchBytes) bounds.push_back(i);
  }
  bounds.push_back(rows.size());
  const size_t stretches = bounds.size() - 1;
  std::vector<Rewrites> rewrites(stretches);
  std::function<void(size_t)> check = [&](size_t k) { check_rows(out, rows, bounds[k], bounds[k + 1], rewrites[k]); };
  if (stretches == 1)
    check(0);
  else
    check_stretches(helpers, stretches, check, rewrites);
  bool all_written = std::all_of(rewrites.begin(), rewrites.end(), [](const Rewrites& r) { return r.rows.empty(); });
  if (all_written) return listing;

  // Some rows are written again or left out: the answer is put together anew.
  Listing rebuilt;
  std::string& text = rebuilt.text;
  text.reserve(out.size());
  text.push_back('[');
  size_t next = 0;  // the next row to take
  auto take = [&](std::string_view row) {
    if (text.size() > 1) text.push_back(',');
    text.append(row);
  };
  for (const auto& stretch : rewrites) {
    for (const auto& row : stretch.rows) {
      for (; next < row.index; ++next) take(std::string_view(out).substr(rows[next].begin, rows[next].length));
      if (row.length != kLeftOut) take(std::string_view(stretch.text).substr(row.begin, row.length));
      next = row.index + 1;
    }
  }
  for (; next < rows.size(); ++next) take(std::string_view(out).substr(rows[next].begin, rows[next].length));
  text.push_back(']');
  return rebuilt;
}

Result<Json> first_row_json(sqlite::Statement& statement) {
  bool has_row = TRY(statement.step());
  if (!has_row) return Json(nullptr);
  auto text = TRY(column_as_text(statement, 0));
  auto value = parse_stored(text);
  if (!value) return Json(nullptr);
  return std::move(*value);
}

Result<Listing> generic_get_all(LockedDb& db, std::string_view table, std::string_view clause, Runtime* helpers) {
  auto statement = TRY(sqlite::Statement::prepare(db.db(), fmt::format("SELECT data_json FROM {} {}", table, clause)));
  return collect_rows(statement, helpers);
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
