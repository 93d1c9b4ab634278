#include "storage/bulk_import.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "framework/args.h"

namespace tovra::storage {
namespace {

bool starts_like_value(std::string_view piece) {
  size_t i = piece.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return false;
  char c = piece[i];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

}  // namespace

std::string not_an_array_error(std::string_view text, const Json& parsed) {
  // Where the value begins: line and column counted from 1, the column in bytes.
  size_t at = text.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos) at = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", de::invalid_type(parsed, "a sequence"), line, at - line_start + 1);
}

std::vector<SqlValue> element_row(const RecordTable& table, const Json& element) {
  return read_fields(table, element, compact_json(element));
}

Result<std::uint32_t> import_rows(LockedDb& db, const RecordTable& table, const NextRow& next) {
  sqlite3* raw = db.db().get();
  TRY_VOID(db.db().exec("BEGIN"));
  auto rollback = [&] {
    if (!sqlite3_get_autocommit(raw)) (void)db.db().exec("ROLLBACK");
  };
  std::uint32_t count = 0;
  // Without a statement every row fails, and is skipped like any failing row.
  auto statement = sqlite::Statement::prepare(db.db(), insert_statement(table));
  for (;;) {
    auto row = next();
    if (!row) {
      rollback();
      return fail(row.error());
    }
    if (!*row) break;
    if (!statement) continue;
    Result<void> written = (*row)->batch->bind(*statement, (*row)->index);
    if (written) written = statement->run();
    statement->reset();
    if (written) {
      ++count;
    } else if (sqlite3_get_autocommit(raw)) {
      return fail(written.error());
    }
  }
  if (auto committed = db.db().exec("COMMIT"); !committed) {
    rollback();
    return fail(committed.error());
  }
  return count;
}

namespace {

constexpr size_t kBatchRows = 256;
constexpr size_t kMaxReadAhead = 16;  // batches read and not yet taken, at most
// Smaller imports are read by the caller alone: a helper would cost more than it saves.
constexpr size_t kHelperFromBytes = 256 << 10;
// One nesting level goes to the enclosing array.
constexpr int kElementDepth = kMaxJsonDepth - 1;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// Where the element starting at `at` ends, found by its commas and brackets: the ',' or ']' that
// follows it outside any string and nesting. Nothing when the text is not plainly an array there.
std::optional<size_t> piece_end(std::string_view text, size_t at) {
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    if (in_string) {
      i = static_cast<size_t>(skip_plain_string_bytes(base + i, base + text.size()) - base);
      if (i == text.size()) break;
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        in_string = false;
      continue;
    }
    char c = text[i];
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return c == ']' ? std::optional<size_t>(i) : std::nullopt;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

bool starts_as_array(std::string_view text) {
  size_t at = skip_space(text, 0);
  return at < text.size() && text[at] == '[';
}

// The reading, shared by the caller and the helper: a cursor over the array's text, read a batch
// at a time by whoever holds the turn, so the elements are read in order exactly once.
struct PieceReader::Shared {
  Shared(const RecordTable& t, std::string_view a) : table(t), text(a), cursor(skip_space(a, 0) + 1) {}

  struct Batch {
    Result<RowBatch> rows = fail("not read");
    bool unexpected = false;  // the reading failed, not an element
  };

  // Reads the next batch from `at` (outside the lock: the turn is the reader's alone). Answers
  // the rows, where the next batch starts, and whether the array ended.
  Result<RowBatch> read(size_t& at, bool& finished, WrittenRecord& record) const {
    RowBatch rows(table);
    for (size_t n = 0; n < kBatchRows; ++n) {
      at = skip_space(text, at);
      if (at < text.size() && text[at] == ']' && at == skip_space(text, skip_space(text, 0) + 1)) {
        // The empty array.
        at = skip_space(text, at + 1);
        if (at != text.size()) return fail("text after the array");
        finished = true;
        return rows;
      }
      size_t start = at;
      std::optional<size_t> reached = write_first_in_written_form(text.substr(start), record, kElementDepth);
      size_t next = reached ? skip_space(text, start + *reached) : text.size();
      if (reached && next < text.size() && (text[next] == ',' || text[next] == ']')) {
        rows.add_written(table, record);
        at = next;
      } else {
        // What the writer leaves to the JSON reader: the element as the array's commas and brackets cut it.
        // One that opens with anything but a value (a byte-order mark, say), or that does not
        // parse, is left to the whole text to judge.
        auto end = piece_end(text, start);
        if (!end) return fail("not plainly an array");
        std::string_view piece = text.substr(start, *end - start);
        auto element = starts_like_value(piece) ? parse_json(piece, kElementDepth) : fail("unreadable piece");
        if (!element) return fail(element.error());
        rows.add(element_row(table, *element));
        at = *end;
      }
      if (text[at] == ',') {
        ++at;
        continue;
      }
      // The closing bracket, and nothing but white space after it.
      if (skip_space(text, at + 1) != text.size()) return fail("text after the array");
      finished = true;
      return rows;
    }
    return rows;
  }

  // Takes the turn for the next batch when nobody holds it and the array goes on. Under the lock.
  bool take_turn() {
    if (reading || finished || failed) return false;
    reading = true;
    ++read_count;
    return true;
  }

  // Reads one batch with the turn held, and hands it over.
  void read_turn(size_t b, WrittenRecord& record) {
    size_t at;
    {
      std::lock_guard lock(mutex);
      at = cursor;
    }
    bool end = false;
    Batch batch;
    try {
      batch.rows = read(at, end, record);
    } catch (const std::exception& e) {
      batch.rows = fail(fmt::format("storage command failed unexpectedly: {}", e.what()));
      batch.unexpected = true;
    }
    {
      std::lock_guard lock(mutex);
      cursor = at;
      finished = finished || end;
      failed = failed || !batch.rows;
      reading = false;
      done.emplace(b, std::move(batch));
    }
    ready.notify_all();
  }

  // The helper: reads batch after batch while the caller wants more and the read-ahead has room.
  // While it runs the caller leaves the reading to it (the turn would only pass to and fro).
  void help() {
    WrittenRecord record;
    {
      std::lock_guard lock(mutex);
      helping = true;
    }
    for (;;) {
      size_t b;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stop || (!reading && read_count < taken + kMaxReadAhead); });
        if (stop || !take_turn()) {
          helping = false;
          lock.unlock();
          ready.notify_all();
          return;
        }
        b = read_count - 1;
      }
      read_turn(b, record);
    }
  }

  const RecordTable& table;
  const std::string_view text;
  std::mutex mutex;
  std::condition_variable ready;  // a batch is done
  std::condition_variable room;   // the caller took a batch, or stops
  std::map<size_t, Batch> done;
  size_t cursor;          // where the next batch starts
  size_t read_count = 0;  // batches read or being read
  size_t taken = 0;       // batches the caller has taken
  bool reading = false;   // someone holds the turn
  bool helping = false;   // the helper runs
  bool finished = false;  // the array's end was read
  bool failed = false;    // a batch failed: nothing is read after it
  bool stop = false;
};

PieceReader::PieceReader(Runtime* runtime, const RecordTable& table, std::string_view array)
    : shared_(std::make_shared<Shared>(table, array)) {
  if (!runtime || array.size() < kHelperFromBytes) return;
  // No helper (no thread to be had): the caller reads every batch itself.
  (void)runtime->try_spawn_blocking([shared = shared_] { shared->help(); });
}

PieceReader::~PieceReader() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->room.notify_all();
  // The text belongs to the caller: the helper must be out of it before it goes.
  shared_->ready.wait(lock, [&] { return !shared_->reading; });
}

Result<std::optional<RowRef>> PieceReader::next() {
  if (current_ && position_ < current_->size()) return std::optional<RowRef>(RowRef{&*current_, position_++});
  Shared& s = *shared_;
  Shared::Batch batch;
  {
    std::unique_lock lock(s.mutex);
    size_t b = s.taken;
    if (!s.done.count(b) && !s.helping && s.take_turn()) {
      // Nobody is reading the batch wanted next: read it here.
      lock.unlock();
      WrittenRecord record;
      s.read_turn(b, record);
      lock.lock();
    }
    s.ready.wait(lock, [&] { return s.done.count(b) > 0 || (!s.reading && s.read_count == b && !s.helping); });
    if (!s.done.count(b)) return std::optional<RowRef>();  // the array ended before it
    batch = std::move(s.done.extract(b).mapped());
    ++s.taken;
  }
  s.room.notify_all();
  if (!batch.rows) {
    unreadable_ = !batch.unexpected;
    return fail(std::move(batch.rows).error());
  }
  current_.emplace(std::move(*batch.rows));
  position_ = 0;
  if (current_->size() == 0) return next();
  return std::optional<RowRef>(RowRef{&*current_, position_++});
}

}  // namespace tovra::storage
