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

Row element_row(const RecordTable& table, const Json& element) {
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
    Result<void> written = bind_values(*statement, **row);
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
constexpr size_t kHelperFrom = 4 * kBatchRows;

}  // namespace

struct PieceReader::Shared {
  Shared(const RecordTable& t, std::span<const std::string_view> p)
      : table(t), pieces(p), batch_count((p.size() + kBatchRows - 1) / kBatchRows) {}

  // Reads batch `b`: its rows, or the error of its first piece that does not parse.
  Result<std::vector<Row>> read(size_t b, WrittenRecord& record) const {
    std::vector<Row> rows;
    size_t end = std::min(pieces.size(), (b + 1) * kBatchRows);
    rows.reserve(end - b * kBatchRows);
    // One nesting level goes to the enclosing array.
    constexpr int kDepth = kMaxJsonDepth - 1;
    for (size_t i = b * kBatchRows; i < end; ++i) {
      std::string_view piece = pieces[i];
      if (write_in_written_form(piece, record, kDepth)) {
        rows.push_back(written_row(table, record));
        continue;
      }
      // A piece that opens with anything but white space or a value (a byte-order mark, say) is
      // left to the whole text to judge.
      auto element = starts_like_value(piece) ? parse_json(piece, kDepth) : fail("unreadable piece");
      if (!element) return fail(element.error());
      rows.push_back(element_row(table, *element));
    }
    return rows;
  }

  // The helper: takes the next batch nobody has taken, reads it, hands it over, while the caller
  // wants more and the read-ahead has room.
  void help() {
    WrittenRecord record;
    for (;;) {
      size_t b;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stop || claimed < taken + kMaxReadAhead; });
        if (stop || claimed == batch_count) return;
        b = claimed++;
        busy = true;
      }
      Batch batch;
      try {
        batch.rows = read(b, record);
      } catch (const std::exception& e) {
        batch.rows = fail(fmt::format("storage command failed unexpectedly: {}", e.what()));
        batch.unexpected = true;
      }
      {
        std::lock_guard lock(mutex);
        busy = false;
        done.emplace(b, std::move(batch));
      }
      ready.notify_all();
    }
  }

  const RecordTable& table;
  const std::span<const std::string_view> pieces;
  const size_t batch_count;
  std::mutex mutex;
  std::condition_variable ready;  // a batch is done, or the helper left one
  std::condition_variable room;   // the caller took a batch, or stops
  struct Batch {
    Result<std::vector<Row>> rows;
    bool unexpected = false;  // the helper failed, not a piece
  };
  std::map<size_t, Batch> done;
  size_t claimed = 0;  // batches below this are taken by someone
  size_t taken = 0;    // batches below this are with the caller
  bool busy = false;   // the helper is reading a batch
  bool stop = false;
};

PieceReader::PieceReader(Runtime* runtime, const RecordTable& table, std::span<const std::string_view> pieces)
    : shared_(std::make_shared<Shared>(table, pieces)) {
  if (!runtime || pieces.size() < kHelperFrom) return;
  // No helper (no thread to be had): the caller reads every batch itself.
  (void)runtime->try_spawn_blocking([shared = shared_] { shared->help(); });
}

PieceReader::~PieceReader() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->room.notify_all();
  // The pieces belong to the caller: the helper must be out of them before they go.
  shared_->ready.wait(lock, [&] { return !shared_->busy; });
}

Result<std::optional<Row>> PieceReader::next() {
  if (position_ < current_.size()) return std::optional<Row>(std::move(current_[position_++]));
  Shared& s = *shared_;
  Result<std::vector<Row>> rows;
  bool unexpected = false;
  {
    std::unique_lock lock(s.mutex);
    if (s.taken == s.batch_count) return std::optional<Row>();
    size_t b = s.taken++;
    if (s.claimed == b) {
      // Not taken by the helper: read here.
      ++s.claimed;
      lock.unlock();
      WrittenRecord record;
      rows = s.read(b, record);
    } else {
      s.ready.wait(lock, [&] { return s.done.count(b) > 0; });
      auto batch = std::move(s.done.extract(b).mapped());
      rows = std::move(batch.rows);
      unexpected = batch.unexpected;
    }
  }
  s.room.notify_all();
  if (!rows) {
    unreadable_ = !unexpected;
    return fail(std::move(rows).error());
  }
  current_ = std::move(*rows);
  position_ = 0;
  if (current_.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(current_[position_++]));
}

}  // namespace tovra::storage
