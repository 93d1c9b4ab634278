/*
 * Turns JSON records into column values and SQL, driven by the field lists at the end. A parsed
 * record goes through read_fields; a record in written form goes through read_written_fields,
 * which feeds a sink that fills either a plain vector or a RowBatch. Both paths must give the same
 * values, so a change to one reader's rule belongs in both switches. Values are tied to columns by
 * position alone: insert_statement numbers its parameters in field order, and the binding
 * functions follow that numbering.
 */
#include "storage/records.h"

#include <limits>

#include <fmt/format.h>

namespace tovra::storage {

// The pointer refers into `record`, so it is valid only while that object lives unchanged. A key
// that is present with a JSON null gives a non-null pointer; it is the type tests in the readers
// that turn it into a default.
const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string read_text(const Json& record, std::string_view key, std::string_view fallback) {
  const Json* value = member(record, key);
  if (value && value->is_string()) return value->get_ref<const std::string&>();
  return std::string(fallback);
}

// An empty JSON string is still a string, so it comes back as an empty text and not as nullopt;
// the column then holds '' and not NULL.
std::optional<std::string> read_opt_text(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value && value->is_string()) return value->get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::int64_t> read_opt_integer(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (!value) return std::nullopt;
  // The parser keeps numbers written with a fraction or exponent as floating point, and those
  // beyond the unsigned 64-bit range too; neither counts as an integer.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
  // kinds. So -5 has already returned above, while 5 arrives here.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    // The bound is checked before the cast because a larger value would turn negative:
    // 9223372036854775807 is returned, 9223372036854775808 counts as no integer.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int64_t read_integer(const Json& record, std::string_view key, std::int64_t fallback) {
  return read_opt_integer(record, key).value_or(fallback);
}

// Integers count too, so 7 gives 7.0, but the string "7" gives 0.0. The caller cannot tell that
// fallback from a real zero.
double read_real(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value && value->is_number()) return value->get<double>();
  return 0.0;
}

bool read_flag(const Json& record, std::string_view key, bool fallback) {
  const Json* value = member(record, key);
  if (value && value->is_boolean()) return value->get<bool>();
  return fallback;
}

std::string compact_json(const Json& value) { return value.dump(); }

std::string read_compact_json(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  // The four-letter text, not an SQL NULL, so a NOT NULL column such as bounds_json accepts it. A
  // key present with a JSON null dumps to the same text.
  if (!value) return "null";
  return compact_json(*value);
}

// The result holds exactly one value per field, in field order, which is what the numbered
// parameters of insert_statement expect. A reader that produced no value would shift all later
// columns by one.
std::vector<SqlValue> read_fields(const RecordTable& table, const Json& record, std::string_view record_text,
                                  std::optional<std::string_view> row_id) {
  std::vector<SqlValue> values;
  values.reserve(table.fields.size());
  for (const Field& field : table.fields) {
    // The test is on the column name, not the JSON key. Only the id column is replaced:
    // `record_text` is stored as given, whatever id it contains.
    if (row_id && field.column == "id") {
      values.emplace_back(std::string(*row_id));
      continue;
    }
    switch (field.reader) {
      case Reader::Text:
        values.emplace_back(read_text(record, field.key, field.text_default));
        break;
      case Reader::OptText: {
        // The optional is tested for presence, so an empty text is bound as text and only a
        // missing or non-string value becomes NULL.
        auto text = read_opt_text(record, field.key);
        if (text)
          values.emplace_back(std::move(*text));
        else
          values.emplace_back(nullptr);
        break;
      }
      case Reader::Integer:
        values.emplace_back(read_integer(record, field.key, field.int_default));
        break;
      case Reader::OptInteger: {
        auto number = read_opt_integer(record, field.key);
        if (number)
          values.emplace_back(*number);
        else
          values.emplace_back(nullptr);
        break;
      }
      case Reader::Real:
        values.emplace_back(read_real(record, field.key));
        break;
      case Reader::Flag:
        // SqlValue has no bool alternative, so a flag is stored as a 64-bit 1 or 0. Only JSON true
        // and false count: with isFavorite written as the number 1, read_flag gives the default
        // and the column gets 0.
        values.emplace_back(std::int64_t{read_flag(record, field.key, field.int_default != 0) ? 1 : 0});
        break;
      case Reader::CompactJson:
        values.emplace_back(read_compact_json(record, field.key));
        break;
      case Reader::RecordText:
        // Copied into an owned string, so the row does not depend on how long the caller keeps the
        // text behind the view.
        values.emplace_back(std::string(record_text));
        break;
    }
  }
  return values;
}

namespace {

// The fields of a record in its written form, each handed to `sink` as a null, an integer, a
// double or a text (the text given as a written JSON string, as a raw text, or as a default).
template <class Sink>
void read_written_fields(const RecordTable& table, const WrittenRecord& record, Sink&& sink) {
  for (const Field& field : table.fields) {
    // Handled before the lookup because this reader's field has no key to find. The case of the
    // same name in the switch below is therefore not reached; it is there so that the switch names
    // each reader.
    if (field.reader == Reader::RecordText) {
      sink.raw_text(record.text);
      continue;
    }
    auto value = record.find(field.key);
    switch (field.reader) {
      case Reader::Text:
      case Reader::OptText:
        // In written form the first character settles the type: a JSON string starts with a quote,
        // while 12, null or { does not. Those take the default for Text and NULL for OptText, as
        // in read_text and read_opt_text.
        if (value && value->starts_with('"'))
          sink.json_string(*value);
        else if (field.reader == Reader::Text)
          sink.raw_text(field.text_default);
        else
          sink.null();
        break;
      case Reader::Integer:
      case Reader::OptInteger: {
        // An absent key and a value that is no integer both end as nullopt, so one test below
        // covers them. That test asks for presence, not for non-zero: a written 0 is stored as 0
        // and does not become the default.
        auto number = value ? written_integer(*value) : std::nullopt;
        if (number)
          sink.integer(*number);
        else if (field.reader == Reader::Integer)
          sink.integer(field.int_default);
        else
          sink.null();
        break;
      }
      case Reader::Real:
        sink.real(value ? written_number(*value).value_or(0.0) : 0.0);
        break;
      case Reader::Flag: {
        // The default appears twice on purpose: value_or covers a value that is not a flag, the
        // outer branch covers an absent key.
        bool flag = value ? written_flag(*value).value_or(field.int_default != 0) : field.int_default != 0;
        sink.integer(flag ? 1 : 0);
        break;
      }
      case Reader::CompactJson:
        // The written value is stored as it stands, with no parse and dump, so it matches
        // read_compact_json only because the record is already in compact form.
        sink.raw_text(value ? *value : std::string_view("null"));
        break;
      case Reader::RecordText:
        break;
    }
  }
}

}  // namespace

std::vector<SqlValue> written_row(const RecordTable& table, const WrittenRecord& record) {
  struct Sink {
    std::vector<SqlValue>& values;
    void null() { values.emplace_back(nullptr); }
    void integer(std::int64_t v) { values.emplace_back(v); }
    void real(double v) { values.emplace_back(v); }
    void raw_text(std::string_view v) { values.emplace_back(std::string(v)); }
    void json_string(std::string_view v) { values.emplace_back(*written_string(v)); }
  };
  std::vector<SqlValue> values;
  values.reserve(table.fields.size());
  // The sink is passed as a temporary but holds a reference, so the values land in the local
  // vector.
  read_written_fields(table, record, Sink{values});
  return values;
}

void RowBatch::add_text(std::string_view text) {
  // The entry is made before the append, while the buffer's size is still the new text's offset:
  // with "abc" stored, adding "de" records offset 3, length 2. Offsets are kept instead of views
  // because the buffer may move when it grows.
  values_.emplace_back(Text{texts_.size(), text.size()});
  texts_.append(text);
}

// Adds one value per field. `table` must have as many fields as the table given to the
// constructor, since size and bind cut the flat list into rows by that fixed width.
void RowBatch::add_written(const RecordTable& table, const WrittenRecord& record) {
  struct Sink {
    RowBatch& batch;
    void null() { batch.values_.emplace_back(nullptr); }
    void integer(std::int64_t v) { batch.values_.emplace_back(v); }
    void real(double v) { batch.values_.emplace_back(v); }
    void raw_text(std::string_view v) { batch.add_text(v); }
    void json_string(std::string_view v) {
      // The decoded length is known only after appending, because escapes shrink: the six written
      // characters "a\nb" become three bytes. Decoding straight into the shared buffer also spares
      // a temporary string.
      size_t offset = batch.texts_.size();
      append_written_string(batch.texts_, v);
      batch.values_.emplace_back(Text{offset, batch.texts_.size() - offset});
    }
  };
  read_written_fields(table, record, Sink{*this});
}

// The row must hold exactly one value per column of the batch. Its texts are copied into the
// buffer, so the row may be dropped afterwards.
void RowBatch::add(const std::vector<SqlValue>& row) {
  for (const auto& value : row) {
    if (auto* text = std::get_if<std::string>(&value))
      add_text(*text);
    else if (auto* n = std::get_if<std::int64_t>(&value))
      values_.emplace_back(*n);
    else if (auto* d = std::get_if<double>(&value))
      values_.emplace_back(*d);
    else
      values_.emplace_back(nullptr);
  }
}

Result<void> RowBatch::bind(sqlite::Statement& statement, size_t index) const {
  for (size_t i = 0; i < width_; ++i) {
    int param = static_cast<int>(i) + 1;
    // Rows lie back to back, so with the four columns of kRouteHistory row 2 covers entries 8 to
    // 11, bound as ?1 to ?4. `index` must be below size(); there is no check here.
    const Value& value = values_[index * width_ + i];
    if (auto* text = std::get_if<Text>(&value))
      TRY_VOID(statement.bind_text(param, std::string_view(texts_).substr(text->offset, text->length)));
    else if (auto* n = std::get_if<std::int64_t>(&value))
      TRY_VOID(statement.bind_int64(param, *n));
    else if (auto* d = std::get_if<double>(&value))
      TRY_VOID(statement.bind_double(param, *d));
    else
      TRY_VOID(statement.bind_null(param));
  }
  return {};
}

// For kSharedDestinations this gives the columns id, status, expires_at, data_json and the
// parameters ?1,?2,?3,?4. Names are written into the text because SQL parameters cannot stand for
// identifiers, so they must come from the constant tables and not from a record.
std::string insert_statement(const RecordTable& table) {
  std::string columns;
  std::string params;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    if (i) {
      columns += ", ";
      params += ",";
    }
    columns += table.fields[i].column;
    params += fmt::format("?{}", i + 1);
  }
  // On an existing id, REPLACE deletes the old row and inserts a new one, so no column keeps its
  // earlier value.
  return fmt::format("INSERT OR REPLACE INTO {} ({})\nVALUES ({})", table.name, columns, params);
}

Result<void> bind_values(sqlite::Statement& statement, const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    if (std::holds_alternative<std::nullptr_t>(value))
      TRY_VOID(statement.bind_null(index));
    else if (auto* n = std::get_if<std::int64_t>(&value))
      TRY_VOID(statement.bind_int64(index, *n));
    else if (auto* d = std::get_if<double>(&value))
      TRY_VOID(statement.bind_double(index, *d));
    else
      TRY_VOID(statement.bind_text(index, std::get<std::string>(value)));
  }
  return {};
}

namespace {

// The fourth position is the text default and the fifth the integer default, so flags pass {}
// before their 0 or 1. These defaults decide what is stored: the INSERT names each listed column,
// so the DEFAULT clauses of the schema do not come into play.
constexpr Field kPinFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"category", "category", Reader::Text, "CUSTOM"},
    {"latitude", "latitude", Reader::Real},
    {"longitude", "longitude", Reader::Real},
    {"priority", "priority", Reader::Integer},
    {"visibility", "visibility", Reader::Text, "private"},
    {"isActive", "is_active", Reader::Flag, {}, 1},
    {"isFavorite", "is_favorite", Reader::Flag, {}, 0},
    {"syncStatus", "sync_status", Reader::Text, "local-only"},
    {"serverVersion", "server_version", Reader::OptInteger},
    {"linkedDestinationId", "linked_destination_id", Reader::OptText},
    {"createdAt", "created_at", Reader::Integer},
    {"lastUpdated", "last_updated", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

// The default category is lower case here and upper case for pins; SQLite compares text
// case-sensitively by default, so the two are different values.
constexpr Field kDestinationFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"category", "category", Reader::Text, "custom"},
    {"priority", "priority", Reader::Integer},
    {"syncStatus", "sync_status", Reader::Text, "local-only"},
    {"serverVersion", "server_version", Reader::OptInteger},
    {"createdAt", "created_at", Reader::Integer},
    {"lastUpdated", "last_updated", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

// The schema gives vehicle_type no default, so "car" comes from this list alone.
constexpr Field kVehicleProfileFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"vehicleType", "vehicle_type", Reader::Text, "car"},
    {"isDefault", "is_default", Reader::Flag, {}, 0},
    {"lastUsed", "last_used", Reader::Integer},
    {"createdAt", "created_at", Reader::Integer},
    {"lastUpdated", "last_updated", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

constexpr Field kPinCollectionFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"collectionType", "collection_type", Reader::Text, "general"},
    {"isActive", "is_active", Reader::Flag, {}, 1},
    {"syncStatus", "sync_status", Reader::Text, "local-only"},
    {"createdAt", "created_at", Reader::Integer},
    {"lastUpdated", "last_updated", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

// A record without a status is stored as pending and so passes the listing's filter. That filter
// looks at status and does not compare expires_at with the clock.
constexpr Field kSharedDestinationFields[] = {
    {"id", "id", Reader::Text},
    {"status", "status", Reader::Text, "pending"},
    {"expiresAt", "expires_at", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

constexpr Field kRouteHistoryFields[] = {
    {"id", "id", Reader::Text},
    {"calculatedAt", "calculated_at", Reader::Integer},
    {"destinationId", "destination_id", Reader::OptText},
    {"", "data_json", Reader::RecordText},
};

// The key `type` feeds the column track_type, so a column name cannot be derived from its key by
// changing the case.
constexpr Field kTrackFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"type", "track_type", Reader::Text, "recorded"},
    {"status", "status", Reader::Text, "completed"},
    {"createdAt", "created_at", Reader::Integer},
    {"lastUpdated", "last_updated", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

// Trip times are texts as the interface sends them; a number gives the empty text.
constexpr Field kSavedTripFields[] = {
    {"id", "id", Reader::Text},
    {"name", "name", Reader::Text},
    {"createdAt", "created_at", Reader::Text},
    {"updatedAt", "updated_at", Reader::Text},
    {"", "data_json", Reader::RecordText},
};

// The bounds are stored twice, in their own column and inside data_json; both come from the same
// record and are replaced together.
constexpr Field kMapTileFields[] = {
    {"id", "id", Reader::Text},
    {"code", "code", Reader::Text},
    {"name", "name", Reader::Text},
    {"userId", "user_id", Reader::OptText},
    {"tier", "tier", Reader::OptText},
    {"isActive", "is_active", Reader::Flag, {}, 1},
    {"bounds", "bounds_json", Reader::CompactJson},
    {"sizeBytes", "size_bytes", Reader::Integer},
    {"downloadDate", "download_date", Reader::Integer},
    {"lastUsed", "last_used", Reader::Integer},
    {"", "data_json", Reader::RecordText},
};

// A style survives only as these six values; the record itself is not kept.
constexpr Field kMapStyleFields[] = {
    {"id", "id", Reader::Text},
    {"tileCode", "tile_code", Reader::Text},
    {"styleType", "style_type", Reader::Text},
    {"styleJson", "style_json", Reader::Text, "{}"},
    {"createdAt", "created_at", Reader::Integer},
    {"version", "version", Reader::Integer, {}, 1},
};

}  // namespace

// Inactive pins stay in the table but drop out of the listing. A pin without isActive gets 1 and
// is listed.
const RecordTable kPins{"user_pins", kPinFields, "WHERE is_active = 1 ORDER BY priority DESC, last_updated DESC", true};
const RecordTable kDestinations{"emergency_destinations", kDestinationFields,
                                "ORDER BY priority DESC, last_updated DESC", true};
// The default profile (1) sorts before the others (0), and within each group the latest used comes
// first.
const RecordTable kVehicleProfiles{"vehicle_profiles", kVehicleProfileFields,
                                   "ORDER BY is_default DESC, last_used DESC", true};
const RecordTable kPinCollections{"pin_collections", kPinCollectionFields,
                                  "WHERE is_active = 1 ORDER BY last_updated DESC", true};
// The row written last comes first: a replaced row gets a new, larger row id.
const RecordTable kSharedDestinations{"shared_destinations", kSharedDestinationFields,
                                      "WHERE status != 'expired' ORDER BY rowid DESC", true};
const RecordTable kRouteHistory{"route_history", kRouteHistoryFields, "ORDER BY calculated_at DESC", false};
const RecordTable kTracks{"tracks", kTrackFields, "ORDER BY last_updated DESC", true};
// updated_at is text, so this order is chronological only if the times share a format that sorts
// as text, as ISO 8601 in one time zone does. A trip without a text time sorts last.
const RecordTable kSavedTrips{"saved_trips", kSavedTripFields, "ORDER BY updated_at DESC", false};
const RecordTable kMapTiles{"map_tiles", kMapTileFields, "WHERE is_active = 1 ORDER BY last_used DESC", false};
// This table has no data_json column, so a listing that selects data_json does not work on it.
const RecordTable kMapStyles{"map_styles", kMapStyleFields, "", false};

}  // namespace tovra::storage
