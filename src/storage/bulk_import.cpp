#include "storage/bulk_import.h"

#include <exception>

#include <fmt/format.h>

#include "framework/args.h"

namespace tovra::storage {
namespace {

constexpr size_t kBatchRows = 256;
constexpr size_t kMaxQueuedBatches = 8;  // bounds the rows read ahead of the writer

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

PieceReader::PieceReader(const RecordTable& table, std::span<const std::string_view> pieces)
    : table_(table), pieces_(pieces), worker_([this] { produce(); }) {}

PieceReader::~PieceReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  space_.notify_all();
  worker_.join();
}

bool PieceReader::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void PieceReader::produce() {
  auto finish = [&](std::optional<std::string> error, bool unreadable) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      error_ = std::move(error);
      unreadable_ = unreadable;
    }
    ready_.notify_all();
  };
  try {
    std::vector<Row> batch;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      std::string_view piece = pieces_[i];
      // One nesting level goes to the enclosing array. A piece that opens with anything but
      // white space or a value (a byte-order mark, say) is left to the whole text to judge.
      auto element = starts_like_value(piece) ? parse_json(piece, kMaxJsonDepth - 1) : fail("unreadable piece");
      if (!element) return finish(element.error(), true);
      batch.push_back(element_row(table_, *element));
      if (batch.size() == kBatchRows || i + 1 == pieces_.size()) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stop_ || batches_.size() < kMaxQueuedBatches; });
        if (stop_) return;
        batches_.push_back(std::move(batch));
        batch = {};
        lock.unlock();
        ready_.notify_one();
      }
    }
    finish(std::nullopt, false);
  } catch (const std::exception& e) {
    finish(fmt::format("storage command failed unexpectedly: {}", e.what()), false);
  }
}

Result<std::optional<Row>> PieceReader::next() {
  if (position_ < current_.size()) return std::optional<Row>(std::move(current_[position_++]));
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !batches_.empty() || done_; });
  // A piece that cannot be read ends the import at once: nothing of it will be kept.
  if (error_) return fail(*error_);
  if (batches_.empty()) return std::optional<Row>();
  current_ = std::move(batches_.front());
  batches_.pop_front();
  lock.unlock();
  space_.notify_one();
  position_ = 0;
  return std::optional<Row>(std::move(current_[position_++]));
}

}  // namespace tovra::storage
