#pragma once
// Bulk imports: one transaction over rows read from the interface's array of records.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"
#include "storage/records.h"
#include "storage/store.h"

namespace tovra::storage {

using Row = std::vector<SqlValue>;

// Hands the rows of an import over in order; nullopt at the end; an error ends the import.
using NextRow = std::function<Result<std::optional<Row>>()>;

// Writes the rows in one transaction with the table's insert. A failing row is skipped and not
// counted. Two failures end the import with an error instead: SQLite rolling the whole
// transaction back by itself (disk full, I/O error), after which going on would write the rest
// outside any transaction, and a failing COMMIT, after which the connection must not stay inside
// the dead transaction (it is rolled back). An error from `next` rolls the import back.
Result<std::uint32_t> import_rows(LockedDb& db, const RecordTable& table, const NextRow& next);

// The error for a `recordsJson` that parsed but is no array: what it is, with the line and column
// where it begins.
std::string not_an_array_error(std::string_view text, const Json& parsed);

// The row of one element: written back compact for `data_json`, fields read as the add reads them.
Row element_row(const RecordTable& table, const Json& element);

// Reads the pieces of an array (split_json_array) on threads of their own, parsing each and
// turning it into its row, while the caller writes the rows before them. Pieces go in batches,
// one reader per batch, and the caller takes the batches in order, so rows keep the array's
// order; at most a few batches are read ahead of the writer. A piece that does not parse ends
// the reading; the caller then lets the whole text decide the answer.
class PieceReader {
 public:
  PieceReader(const RecordTable& table, std::span<const std::string_view> pieces);
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  Result<std::optional<Row>> next();
  // Whether reading stopped at a piece that does not parse.
  bool unreadable() const;

 private:
  void produce(size_t first_batch, size_t stride);
  void stop_with(std::string error, bool unreadable);

  const RecordTable& table_;
  std::span<const std::string_view> pieces_;
  size_t batch_count_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::map<size_t, std::vector<Row>> batches_;  // read, not yet taken, by batch number
  size_t next_batch_ = 0;                       // the batch the caller takes next
  std::vector<Row> current_;
  size_t position_ = 0;
  bool stop_ = false;
  bool unreadable_ = false;
  std::optional<std::string> error_;
  std::vector<std::thread> workers_;
};

}  // namespace tovra::storage
