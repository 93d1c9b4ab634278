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

// One row of an import: a row of a batch, valid until the next row is asked for.
struct RowRef {
  const RowBatch* batch;
  size_t index;
};

// Hands the rows of an import over in order; nullopt at the end; an error ends the import.
using NextRow = std::function<Result<std::optional<RowRef>>()>;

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
std::vector<SqlValue> element_row(const RecordTable& table, const Json& element);

// Whether `text` opens (after white space) as an array: PieceReader reads only those.
bool starts_as_array(std::string_view text);

// Reads the elements of an array's text into rows, one after another, without building them:
// each is written back in its written form, which is what writing its parsed value out gives,
// and its fields are read from that (written_form.h); an element the writer leaves to the JSON
// reader is cut out by its commas and brackets and parsed. Elements go in batches. One helper
// task on the run time's blocking lane reads batches ahead of the caller, who writes the rows; the
// caller reads a batch itself whenever nobody is reading the one it wants, so the import never
// waits for a thread that cannot be had or has not started. An element that does not parse, or
// an array that does not end cleanly, ends the reading; the caller then lets the whole text
// decide the answer.
class PieceReader {
 public:
  // `array` is the whole text (starts_as_array); it must outlive the reader.
  PieceReader(Runtime* runtime, const RecordTable& table, std::string_view array);
  ~PieceReader();  // stops the helper and waits while it reads
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  Result<std::optional<RowRef>> next();
  // Whether reading stopped at a piece that does not parse.
  bool unreadable() const { return unreadable_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<RowBatch> current_;
  size_t position_ = 0;
  bool unreadable_ = false;
};

}  // namespace tovra::storage
