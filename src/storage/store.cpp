#include "storage/store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
    size_t index;  // among the rows checked together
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

// The stretches of a listing, checked while its rows are still being read: the reader hands each
// stretch over as it fills, workers that are free check them, and the reader checks whatever is
// left once the rows are read. A stretch reads the listing's text where it stood when handed over,
// so the reader drains the queue before its text grows past the room it has.
class CheckQueue {
 public:
  struct Stretch {
    size_t first = 0;            // the listing's index of the stretch's first row
    std::string_view text;       // the listing's text up to the stretch's end
    std::vector<RowSpan> spans;  // the stretch's rows, in `text`
    Rewrites result;             // its row indices count from `first`
  };

  explicit CheckQueue(Runtime* helpers) : helpers_(helpers), shared_(std::make_shared<Shared>()) {}
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;
  // However the reader leaves, no check reads its text afterwards.
  ~CheckQueue() {
    close();
    drain();
  }

  // Hands over rows [first, first + spans.size()) of the listing.
  void add(size_t first, std::string_view text, std::vector<RowSpan> spans) {
    {
      std::lock_guard lock(shared_->mutex);
      auto& stretch = shared_->stretches.emplace_back();
      stretch.first = first;
      stretch.text = text;
      stretch.spans = std::move(spans);
    }
    shared_->wake.notify_one();
    if (!helpers_started_ && helpers_ && text.size() > kShareAbove) start_helpers();
  }

  // Checks what nobody has taken and waits for the checks under way; the text may move then.
  void drain() {
    while (take_and_check(*shared_, false)) {
    }
    std::unique_lock lock(shared_->mutex);
    shared_->wake.wait(lock, [&] { return shared_->finished == shared_->stretches.size(); });
  }

  // No more stretches: checks the rest, waits for every check, and gives the stretches in order.
  std::deque<Stretch>& finish() {
    close();
    drain();
    for (auto& stretch : shared_->stretches)
      if (stretch.result.error) std::rethrow_exception(std::exchange(stretch.result.error, nullptr));
    return shared_->stretches;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Stretch> stretches;  // never moves an element
    size_t next = 0;                // the first stretch nobody has taken
    size_t finished = 0;
    bool closed = false;
  };

  void close() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->wake.notify_all();
  }

  // Takes the next stretch and checks it; false when none is waiting (a helper first waits for
  // one while the reader may still hand some over).
  static bool take_and_check(Shared& shared, bool wait) {
    Stretch* stretch = nullptr;
    {
      std::unique_lock lock(shared.mutex);
      if (wait) shared.wake.wait(lock, [&] { return shared.next < shared.stretches.size() || shared.closed; });
      if (shared.next == shared.stretches.size()) return false;
      stretch = &shared.stretches[shared.next++];
    }
    try {
      check_rows(stretch->text, stretch->spans, 0, stretch->spans.size(), stretch->result);
    } catch (...) {
      stretch->result.error = std::current_exception();
    }
    {
      std::lock_guard lock(shared.mutex);
      ++shared.finished;
    }
    shared.wake.notify_all();
    return true;
  }

  void start_helpers() {
    helpers_started_ = true;
    size_t count = std::min(kMaxHelpers, size_t{std::thread::hardware_concurrency()} / 2);
    for (size_t h = 0; h < count; ++h) {
      // A helper that starts after the listing is done finds the queue closed and empty.
      bool posted = static_cast<bool>(helpers_->post(Lane::Worker, [shared = shared_] {
        while (take_and_check(*shared, true)) {
        }
      }));
      if (!posted) break;
    }
  }

  Runtime* helpers_;
  std::shared_ptr<Shared> shared_;
  bool helpers_started_ = false;
};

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
  // The rows as stored, joined into the array (for records in their written form this is already
  // the answer), each stretch checked as it fills (a row written by other means must not break
  // the answer).
  CheckQueue checks(helpers);
  size_t stretch_first = 0;  // the first row not yet handed over
  auto hand_over = [&](size_t last) {
    if (last == stretch_first) return;
    checks.add(stretch_first, std::string_view(out.data(), out.size()),
               std::vector<RowSpan>(rows.begin() + static_cast<std::ptrdiff_t>(stretch_first),
                                    rows.begin() + static_cast<std::ptrdiff_t>(last)));
    stretch_first = last;
  };
  out.push_back('[');
  for (;;) {
    bool has_row = TRY(statement.step());
    if (!has_row) break;
    if (statement.column_type(0) != SQLITE_TEXT) continue;
    // The row's bytes are read where SQLite holds them, valid until the next step.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    std::string_view text(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (text == "null") continue;
    // Growing past the room reserved moves the text: no check may be reading it then.
    if (out.size() + text.size() + 2 > out.capacity()) checks.drain();
    if (!rows.empty()) out.push_back(',');
    rows.push_back({out.size(), text.size()});
    out.append(text);
    if (out.size() - rows[stretch_first].begin >= kStretchBytes) hand_over(rows.size());
  }
  hand_over(rows.size());
  auto& stretches = checks.finish();
  out.push_back(']');
  if (sql) size_hints().set(sql, out.size());
  bool all_written = std::all_of(stretches.begin(), stretches.end(),
                                 [](const CheckQueue::Stretch& s) { return s.result.rows.empty(); });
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
  for (const auto& stretch : stretches) {
    const auto& rewrites = stretch.result;
    for (const auto& row : rewrites.rows) {
      size_t index = stretch.first + row.index;
      for (; next < index; ++next) take(std::string_view(out).substr(rows[next].begin, rows[next].length));
      if (row.length != kLeftOut) take(std::string_view(rewrites.text).substr(row.begin, row.length));
      next = index + 1;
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
