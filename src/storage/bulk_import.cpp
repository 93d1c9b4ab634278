#include "storage/bulk_import.h"

#include <algorithm>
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

namespace {

// Readers beside the writer: parsing and writing a record back costs about what inserting it
// does, so two or three readers keep the one writer busy.
size_t reader_count(size_t batches) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({batches, std::max<size_t>(1, cores - 1), size_t{3}});
}

}  // namespace

PieceReader::PieceReader(const RecordTable& table, std::span<const std::string_view> pieces)
    : table_(table), pieces_(pieces), batch_count_((pieces.size() + kBatchRows - 1) / kBatchRows) {
  size_t readers = reader_count(batch_count_);
  for (size_t i = 0; i < readers; ++i) workers_.emplace_back([this, i, readers] { produce(i, readers); });
}

PieceReader::~PieceReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  space_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool PieceReader::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void PieceReader::stop_with(std::string error, bool unreadable) {
  {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
      unreadable_ = unreadable;
    }
    stop_ = true;
  }
  ready_.notify_all();
  space_.notify_all();
}

void PieceReader::produce(size_t first_batch, size_t stride) {
  try {
    for (size_t b = first_batch; b < batch_count_; b += stride) {
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stop_ || b < next_batch_ + kMaxQueuedBatches; });
        if (stop_) return;
      }
      std::vector<Row> batch;
      size_t end = std::min(pieces_.size(), (b + 1) * kBatchRows);
      batch.reserve(end - b * kBatchRows);
      for (size_t i = b * kBatchRows; i < end; ++i) {
        std::string_view piece = pieces_[i];
        // One nesting level goes to the enclosing array. A piece that opens with anything but
        // white space or a value (a byte-order mark, say) is left to the whole text to judge.
        auto element = starts_like_value(piece) ? parse_json(piece, kMaxJsonDepth - 1) : fail("unreadable piece");
        if (!element) return stop_with(element.error(), true);
        batch.push_back(element_row(table_, *element));
      }
      {
        std::lock_guard lock(mutex_);
        batches_.emplace(b, std::move(batch));
      }
      ready_.notify_one();
    }
  } catch (const std::exception& e) {
    stop_with(fmt::format("storage command failed unexpectedly: {}", e.what()), false);
  }
}

Result<std::optional<Row>> PieceReader::next() {
  if (position_ < current_.size()) return std::optional<Row>(std::move(current_[position_++]));
  if (next_batch_ == batch_count_) return std::optional<Row>();
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return error_ || batches_.count(next_batch_); });
  // A piece that cannot be read ends the import at once: nothing of it will be kept.
  if (error_) return fail(*error_);
  auto taken = batches_.extract(next_batch_);
  current_ = std::move(taken.mapped());
  ++next_batch_;
  lock.unlock();
  space_.notify_all();
  position_ = 0;
  if (current_.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(current_[position_++]));
}

}  // namespace tovra::storage
