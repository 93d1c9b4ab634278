#pragma once
// Bulk imports: one transaction over rows read from the interface's array of records.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/runtime.h"
#include "framework/result.h"
#include "storage/records.h"
#include "storage/store.h"
#include "framework/written_form.h"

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

// Reads the pieces of an array (split_json_array) into rows without building them: each is
// written back in its written form, which is what writing its parsed value out gives, and its
// fields are read from that (written_form.h); a piece that writer leaves to the JSON reader is
// parsed by it. Pieces go in batches. One helper task on the run time's blocking lane reads
// batches ahead of the caller, who writes the rows; the caller reads a batch itself whenever
// the helper has not taken it yet, so the import never waits for a thread that cannot be had or
// that has not started. A piece that does not parse ends the reading; the caller then lets the
// whole text decide the answer.
class PieceReader {
 public:
  PieceReader(Runtime* runtime, const RecordTable& table, std::span<const std::string_view> pieces);
  ~PieceReader();  // stops the helper and waits while it is inside a batch
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  Result<std::optional<Row>> next();
  // Whether reading stopped at a piece that does not parse.
  bool unreadable() const { return unreadable_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<Row> current_;
  size_t position_ = 0;
  bool unreadable_ = false;
};

}  // namespace tovra::storage
