#pragma once
// How the interface's JSON records become rows: the field readers, and one description per
// record table (its columns in schema order, the reader and default of each, its list order).
// The command families work from these descriptions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"
#include "framework/sqlite.h"
#include "framework/written_form.h"

namespace tovra::storage {

// Readers look only at top-level keys; a record that is not an object has none. They never fail:
// a key that is absent or of another JSON type gives the default.
enum class Reader {
  Text,         // a JSON string, else the default text
  OptText,      // a JSON string, else NULL
  Integer,      // an integer written without fraction or exponent that fits 64 bits, else the default
  OptInteger,   // as Integer, else NULL
  Real,         // any JSON number, else 0.0
  Flag,         // true/false as 1/0, else the default
  CompactJson,  // the value written out as compact JSON; absent or null gives the text null
  RecordText,   // the whole record's text (as received for one record, rewritten for bulk imports)
};

struct Field {
  std::string_view key;  // top-level key of the record (unused for RecordText)
  std::string_view column;
  Reader reader;
  std::string_view text_default = {};
  std::int64_t int_default = 0;  // Integer default, or the Flag default as 0/1
};

struct RecordTable {
  std::string_view name;
  std::span<const Field> fields;  // schema column order, `id` first
  std::string_view list_clause;   // what follows "SELECT data_json FROM {name}" in the listing
  bool add_answers_id;            // add answers the record's id, or null
};

// A value ready to be bound.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

const Json* member(const Json& record, std::string_view key);
std::string read_text(const Json& record, std::string_view key, std::string_view fallback);
std::optional<std::string> read_opt_text(const Json& record, std::string_view key);
std::int64_t read_integer(const Json& record, std::string_view key, std::int64_t fallback);
std::optional<std::int64_t> read_opt_integer(const Json& record, std::string_view key);
double read_real(const Json& record, std::string_view key);
bool read_flag(const Json& record, std::string_view key, bool fallback);
std::string read_compact_json(const Json& record, std::string_view key);

// Bulk imports store each element written back compact, keys in byte order.
std::string compact_json(const Json& value);

// The column values of one record. With `row_id` the key is that argument and the record's own
// `id` is not read.
std::vector<SqlValue> read_fields(const RecordTable& table, const Json& record, std::string_view record_text,
                                  std::optional<std::string_view> row_id = std::nullopt);

// The column values of one bulk-imported record given in its written form: the same values as
// read_fields gives for the parsed record and its compact text.
std::vector<SqlValue> written_row(const RecordTable& table, const WrittenRecord& record);

// Rows of an import kept together: their texts in one buffer, so that a batch of rows costs a few
// allocations whatever its size and is freed at once (rows are read on one thread and written on
// another).
class RowBatch {
 public:
  explicit RowBatch(const RecordTable& table) : width_(table.fields.size()) {}

  // A row read from a record in its written form (as written_row reads it).
  void add_written(const RecordTable& table, const WrittenRecord& record);
  void add(const std::vector<SqlValue>& row);

  size_t size() const { return width_ ? values_.size() / width_ : 0; }
  // Binds row `index` as ?1, ?2, ...
  Result<void> bind(sqlite::Statement& statement, size_t index) const;

 private:
  struct Text {
    size_t offset;
    size_t length;
  };
  using Value = std::variant<std::nullptr_t, std::int64_t, double, Text>;
  void add_text(std::string_view text);

  size_t width_;
  std::string texts_;
  std::vector<Value> values_;
};

// "INSERT OR REPLACE INTO {name} (columns...) VALUES (?1,...)".
std::string insert_statement(const RecordTable& table);

// Binds values as ?1, ?2, ... (text with its length).
Result<void> bind_values(sqlite::Statement& statement, const std::vector<SqlValue>& values);

// The record tables.
extern const RecordTable kPins;
extern const RecordTable kDestinations;
extern const RecordTable kVehicleProfiles;
extern const RecordTable kPinCollections;
extern const RecordTable kSharedDestinations;
extern const RecordTable kRouteHistory;
extern const RecordTable kTracks;
extern const RecordTable kSavedTrips;
extern const RecordTable kMapTiles;
extern const RecordTable kMapStyles;

}  // namespace tovra::storage
