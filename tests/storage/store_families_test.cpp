// The record families (list, add, update, delete, bulk import) over every record table, the field
// readers with their defaults, the list orderings and the row filter.
#include <gtest/gtest.h>

#include <future>

#include "store_fixture.h"

namespace tovra::test {
namespace {

// Runs every storage command family through gtest parameter tables, so one test body covers each
// table, text or column and a new case is one more row. Each test starts from its own data home:
// commands go in through the application and their answers are checked, then cells are read over a
// second connection to see what was really written. The case tables hold only names and expected
// values, and their first field also names the test. The parts build up from single records
// through bulk imports to column values and list order.
struct Family {
  const char* table;
  const char* list;
  const char* add;
  const char* update;  // nullptr: the table has none
  const char* remove;  // nullptr: the table has none
  // True where the add command answers with the record's id, false where it answers null.
  bool answers_id;
};

// Table names are pasted into SQL and used as test names. The pin and map tile rows name the hard
// delete, because the plain delete commands of those two tables only hide the row and keep its
// text.
const Family kFamilies[] = {
    {"user_pins", "storage_get_pins", "storage_add_pin", "storage_update_pin", "storage_hard_delete_pin", true},
    {"emergency_destinations", "storage_get_destinations", "storage_add_destination", "storage_update_destination",
     "storage_delete_destination", true},
    {"vehicle_profiles", "storage_get_vehicle_profiles", "storage_add_vehicle_profile",
     "storage_update_vehicle_profile", "storage_delete_vehicle_profile", true},
    {"pin_collections", "storage_get_pin_collections", "storage_add_pin_collection", "storage_update_pin_collection",
     "storage_delete_pin_collection", true},
    {"shared_destinations", "storage_get_shared_destinations", "storage_add_shared_destination",
     "storage_update_shared_destination", "storage_delete_shared_destination", true},
    {"tracks", "storage_get_tracks", "storage_add_track", "storage_update_track", "storage_delete_track", true},
    {"saved_trips", "storage_get_saved_trips", "storage_save_trip", nullptr, "storage_delete_trip", false},
    {"map_tiles", "storage_get_map_tiles", "storage_add_map_tile", "storage_update_map_tile",
     "storage_hard_delete_map_tile", false},
    {"route_history", "storage_get_route_history", "storage_add_route_history", nullptr, nullptr, false},
};

// Takes a pointer to one of the command fields and keeps the rows where that field is set, so that
// no test invokes a null command name. With &Family::update, saved_trips and route_history drop
// out and 7 of the 9 rows remain; with &Family::remove only route_history does, leaving 8.
std::vector<Family> families_with(const char* Family::*command) {
  std::vector<Family> out;
  for (const Family& f : kFamilies)
    if (f.*command) out.push_back(f);
  return out;
}

// WithParamInterface adds just GetParam(); TestWithParam would bring in ::testing::Test a second
// time, which StoreTest already derives from.
class FamilyTest : public StoreTest, public ::testing::WithParamInterface<Family> {
 protected:
  // Counts rows over the second connection, so only committed rows show. The result is text, to be
  // compared with "1" and not 1, and `where` goes into the SQL unescaped, so pass fixed conditions
  // only.
  std::string count(const std::string& where = "") {
    return cell(std::string("SELECT count(*) FROM ") + GetParam().table + (where.empty() ? "" : " WHERE " + where));
  }
};

TEST_P(FamilyTest, AddStoresTheTextAsSentAndListsTheParsedRecord) {
  const Family& f = GetParam();
  // The outer spaces, the line break and the unsorted keys would all be lost if the record were
  // parsed and written out again, so equality with the stored cell proves that the text itself is
  // kept.
  const std::string text = "  {\"id\": \"r1\",\n \"name\": \"First\", \"zeta\": 1, \"alpha\": {\"n\": [1, 2.5]}}  ";
  Json answer = ok(f.add, {{"dataJson", text}});
  EXPECT_EQ(answer, f.answers_id ? Json("r1") : Json(nullptr));
  EXPECT_EQ(cell(std::string("SELECT data_json FROM ") + f.table + " WHERE id = 'r1'"), text);
  // Parsed values are compared here, so spacing and key order play no part in this check.
  EXPECT_EQ(ok(f.list), Json::array({Json::parse(text)}));

  // A second add of the same id replaces the row whole.
  add(f.add, {{"id", "r1"}, {"name", "Second"}});
  EXPECT_EQ(count(), "1");
  // The first record's "zeta" and "alpha" are gone, which shows that nothing is merged from the
  // old row.
  EXPECT_EQ(ok(f.list), Json::array({Json{{"id", "r1"}, {"name", "Second"}}}));
}

// An array cannot carry an `id` member and {} simply lacks one, yet both are valid JSON and are
// accepted. They land on the same row, so the second add replaces the first: the count stays at 1
// and {} is what remains.
TEST_P(FamilyTest, RecordsWithoutAnIdShareTheEmptyKey) {
  const Family& f = GetParam();
  EXPECT_EQ(ok(f.add, {{"dataJson", "[1,2]"}}), f.answers_id ? Json("") : Json(nullptr));
  EXPECT_EQ(ok(f.add, {{"dataJson", "{}"}}), f.answers_id ? Json("") : Json(nullptr));
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(cell(std::string("SELECT data_json FROM ") + f.table + " WHERE id = ''"), "{}");
}

TEST_P(FamilyTest, TextThatIsNotJsonIsRefusedAndNothingIsWritten) {
  const Family& f = GetParam();
  // A row that is there beforehand lets the final count of 1 show both that the refused adds wrote
  // nothing and that they removed nothing.
  add(f.add, {{"id", "keep"}});
  std::string error = err(f.add, {{"dataJson", "{\"id\": \"x\""}});
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  // A complete value followed by more text is refused as well, not cut off after the first value.
  EXPECT_NE(err(f.add, {{"dataJson", "{} trailing"}}).find("parse error"), std::string::npos);
  EXPECT_EQ(count(), "1");
  // Argument errors are the framework's.
  EXPECT_EQ(err(f.add, {{"dataJson", 5}}), std::string("invalid args `dataJson` for command `") + f.add +
                                               "`: invalid type: integer `5`, expected a string");
  // A missing argument is worded differently from one of the wrong type. Both messages are
  // compared in full, command name included, so any change of wording shows up here.
  EXPECT_EQ(err(f.add), std::string("invalid args `dataJson` for command `") + f.add + "`: command " + f.add +
                            " missing required key dataJson");
}

using UpdateTest = FamilyTest;
using DeleteTest = FamilyTest;

TEST_P(UpdateTest, UpdateKeysTheRowByTheArgument) {
  const Family& f = GetParam();
  add(f.add, {{"id", "a"}, {"name", "old"}});
  // The id inside the text differs from the argument on purpose. The row stays under "a" while its
  // text says "b", so after such an update the key and the record's own id may disagree.
  const std::string text = R"({"id":"b","name":"new"})";
  EXPECT_EQ(ok(f.update, {{"id", "a"}, {"dataJson", text}}), Json(nullptr));
  EXPECT_EQ(cell(std::string("SELECT data_json FROM ") + f.table + " WHERE id = 'a'"), text);
  EXPECT_EQ(count("id = 'b'"), "0");

  // A missing row: pins change nothing, every other table gains the row.
  EXPECT_EQ(ok(f.update, {{"id", "ghost"}, {"dataJson", "{}"}}), Json(nullptr));
  // f.table is a plain char pointer, so it is wrapped in std::string to compare characters; ==
  // against a literal would compare addresses.
  EXPECT_EQ(count("id = 'ghost'"), std::string(f.table) == "user_pins" ? "0" : "1");
}

// The same null answer comes back whether or not a row was there, so a caller can't tell the two
// apart from it. The list at the end shows that the unknown id took no other row with it.
TEST_P(DeleteTest, DeleteRemovesTheRowAndAMissingIdIsNoFailure) {
  const Family& f = GetParam();
  add(f.add, {{"id", "a"}});
  add(f.add, {{"id", "b"}});
  EXPECT_EQ(ok(f.remove, {{"id", "a"}}), Json(nullptr));
  EXPECT_EQ(ok(f.remove, {{"id", "nothing"}}), Json(nullptr));
  EXPECT_EQ(ids(ok(f.list)), std::vector<std::string>{"b"});
}

TEST_P(FamilyTest, ListLeavesOutRowsThatAreNotJsonRecords) {
  const Family& f = GetParam();
  // The good row must survive each pass, which shows that an unreadable row is skipped on its own
  // and does not fail the whole list.
  add(f.add, {{"id", "good"}});
  add(f.add, {{"id", "bad"}});
  // Rows written by other means: JSON null, broken text, a blob.
  for (const char* bad : {"'null'", "'not json'", "x'7b7d'"}) {
    // Written past the commands, since add refuses broken text and could not put the row into this
    // state.
    exec(std::string("UPDATE ") + f.table + " SET data_json = " + bad + " WHERE id = 'bad'");
    EXPECT_EQ(ids(ok(f.list)), std::vector<std::string>{"good"}) << bad;
  }
}

TEST_P(FamilyTest, ListAnswerTextHasMembersInKeyOrderAndTheLastOfARepeatedKey) {
  const Family& f = GetParam();
  // Keys out of order at every level, and a key given twice, as another program might store it.
  add(f.add, {{"id", "r"}});
  // A Json object in the test could not hold the repeated key, so the text is set by SQL. It sits
  // inside single quotes there and must not contain one itself.
  exec(
      std::string("UPDATE ") + f.table +
      R"( SET data_json = '{"zeta":1,"id":"r","b":{"y":[{"d":1,"c":{"q":0,"p":0}}],"x":"é"},"zeta":2}' WHERE id = 'r')");
  // The fixture's call() answers with Json, whose comparison takes no notice of how the members
  // were ordered. Asking for OrderedJson keeps the order in which the command produced them, so
  // the dumped text can be checked.
  std::promise<Result<OrderedJson>> answer;
  // The callback must run exactly once: a second set_value would throw, and without a first one
  // the get() below would wait for ever. That wait also keeps `answer` in scope until a result is
  // set.
  app_->invoke(f.list, Json::object(), {}, [&](Result<OrderedJson> r) { answer.set_value(std::move(r)); });
  auto listed = answer.get_future().get();
  // ASSERT and not EXPECT, because the next line reads the value, which a failed result does not
  // have.
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // "zeta" appears once with its last value, 2, and sorting reaches the object inside the array
  // too: {"d":1,"c":...} comes out with "c" first.
  EXPECT_EQ(listed->dump(), R"([{"b":{"x":"é","y":[{"c":{"p":0,"q":0},"d":1}]},"id":"r","zeta":2}])");
}

// gtest accepts only letters, digits and underscores in a test name and wants each one unique
// within its suite, which the table names satisfy.
auto family_name = [](const auto& info) { return std::string(info.param.table); };
INSTANTIATE_TEST_SUITE_P(RecordTables, FamilyTest, ::testing::ValuesIn(kFamilies), family_name);
// UpdateTest and DeleteTest are aliases of FamilyTest, but TEST_P registers under the name as
// written. Each is thus a suite of its own and can be given the shorter list that fits its
// command.
INSTANTIATE_TEST_SUITE_P(RecordTables, UpdateTest, ::testing::ValuesIn(families_with(&Family::update)), family_name);
INSTANTIATE_TEST_SUITE_P(RecordTables, DeleteTest, ::testing::ValuesIn(families_with(&Family::remove)), family_name);

// ---- Bulk imports -------------------------------------------------------------------------------

struct BulkFamily {
  const char* table;
  const char* import;
  const char* list;
};

// The import command answers with a number, not with ids, so these rows need no flag like
// answers_id.
const BulkFamily kBulkFamilies[] = {
    {"user_pins", "storage_bulk_import_pins", "storage_get_pins"},
    {"emergency_destinations", "storage_bulk_import_destinations", "storage_get_destinations"},
    {"vehicle_profiles", "storage_bulk_import_vehicle_profiles", "storage_get_vehicle_profiles"},
    {"saved_trips", "storage_bulk_import_trips", "storage_get_saved_trips"},
    {"map_tiles", "storage_bulk_import_map_tiles", "storage_get_map_tiles"},
};

class BulkTest : public StoreTest, public ::testing::WithParamInterface<BulkFamily> {};

// Unlike a single add, which keeps the text as sent, an import writes each element out anew, so
// spacing, key order and repeated keys of the input do not reach the table.
TEST_P(BulkTest, EachElementIsWrittenBackCompactWithSortedKeys) {
  const BulkFamily& f = GetParam();
  const std::string records = R"([ {"id": "a", "z": 1, "name": "first"},
      {"z": 2, "id": "a", "b": {"y": [1, 2], "x": "\u00e9"}, "b": {"y": 0, "x": 1}},
      {"id": "c"} ])";
  // The answer counts the elements read and not the rows left: 3 here, while the table ends up
  // with 2.
  EXPECT_EQ(ok(f.import, {{"recordsJson", records}}), Json(3));
  std::string t = f.table;
  EXPECT_EQ(cell("SELECT count(*) FROM " + t), "2");
  // A repeated key keeps its last value.
  EXPECT_EQ(cell("SELECT data_json FROM " + t + " WHERE id = 'a'"), R"({"b":{"x":1,"y":0},"id":"a","z":2})");
  EXPECT_EQ(cell("SELECT data_json FROM " + t + " WHERE id = 'c'"), R"({"id":"c"})");
  EXPECT_EQ(ok(f.list).size(), 2u);
}

TEST_P(BulkTest, AnythingButAnArrayIsRefusedAndAnEmptyArrayCountsZero) {
  const BulkFamily& f = GetParam();
  // A single record is not taken as a list of one; the caller has to wrap it in an array.
  EXPECT_EQ(err(f.import, {{"recordsJson", R"({"id":"a"})"}}),
            "invalid type: map, expected a sequence at line 1 column 1");
  // Where the value begins, counted from 1 after the blank lines before it.
  EXPECT_EQ(err(f.import, {{"recordsJson", "\n\n   \"x\""}}),
            "invalid type: string \"x\", expected a sequence at line 3 column 4");
  EXPECT_NE(err(f.import, {{"recordsJson", "[{\"id\":"}}).find("parse error"), std::string::npos);
  // Space around the array is allowed, and an import of nothing succeeds with 0.
  EXPECT_EQ(ok(f.import, {{"recordsJson", " [] "}}), Json(0));
  // Covers all the calls above at once: neither the refused texts nor the empty array left a row.
  EXPECT_EQ(cell(std::string("SELECT count(*) FROM ") + f.table), "0");
}

// The import reads element by element; every answer must be the one that reading the whole
// text first gives.
struct ImportText {
  const char* name;
  std::string records;
  // Otherwise the number of top-level elements, which is what the import answers.
  int written;  // -1: refused with the JSON reader's error for the whole text
};

// Commas and brackets inside strings or nested values must not split an element:
// nested_arrays_and_objects has exactly 6 at the top level. A byte order mark is accepted at the
// very start but not after the bracket. The last two rows fix the depth limit with the outer
// bracket included: 1 + 127 = 128 levels pass, 1 + 128 = 129 are refused.
const ImportText kImportTexts[] = {
    {"empty_with_space", " [ \n ] ", 0},
    {"separators_inside_strings", R"([{"id":"a,]}"},{"id":"b\"],["}])", 2},
    {"nested_arrays_and_objects", R"([[1,[2]],{"id":"c","v":{"w":[{}]}},"s",-1.5e3,true,null])", 6},
    {"leading_byte_order_mark", "\xEF\xBB\xBF[{\"id\":\"bom\"}]", 1},
    {"byte_order_mark_inside", "[\xEF\xBB\xBF{\"id\":\"x\"}]", -1},
    {"empty_element", "[1,,2]", -1},
    {"trailing_comma", "[1,]", -1},
    {"leading_comma", "[,1]", -1},
    {"missing_comma", "[1 2]", -1},
    {"text_after_array", "[1] x", -1},
    {"never_closed", "[[1],[2]", -1},
    {"wrong_closer", "[1}", -1},
    {"unterminated_string", "[\"abc]", -1},
    {"bad_element", "[{\"id\":\"a\"}, {\"id\": nope}]", -1},
    {"control_character_in_string", std::string("[\"a") + '\x01' + "\"]", -1},
    {"deep_element", "[" + std::string(128, '[') + std::string(128, ']') + "]", -1},
    {"deepest_allowed_element", "[" + std::string(127, '[') + std::string(127, ']') + "]", 1},
};

class ImportTextTest : public StoreTest, public ::testing::WithParamInterface<ImportText> {};

TEST_P(ImportTextTest, AnswersAsTheWholeTextReads) {
  const ImportText& c = GetParam();
  if (c.written < 0) {
    // The expected error is worked out here by reading the whole text in one go, so the table
    // needs no messages and the import must match in wording and position.
    auto whole = parse_json(c.records);
    // Stops a case wrongly marked -1 before error() is read from a result that holds a value.
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(err("storage_bulk_import_trips", {{"recordsJson", c.records}}), whole.error());
    // Matters most for bad_element, where a valid record with id "a" comes before the broken one
    // and must not stay behind.
    EXPECT_EQ(cell("SELECT count(*) FROM saved_trips"), "0");
  } else {
    // Only the answer is checked, since elements and rows may differ in number, as when two
    // elements share an id.
    EXPECT_EQ(ok("storage_bulk_import_trips", {{"recordsJson", c.records}}), Json(c.written));
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ImportTextTest, ::testing::ValuesIn(kImportTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, BulkImportOfAFailingTextAfterGoodElementsWritesNothing) {
  std::string records = "[";
  // The two raw strings close around the number: i = 7 gives {"id":"p7"}, with its comma, so the
  // broken element follows directly as the 51st.
  for (int i = 0; i < 50; ++i) records += R"({"id":"p)" + std::to_string(i) + R"("},)";
  records += "{broken}]";
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", records}}), parse_json(records).error());
  // Fifty valid elements came before the error, so an empty table means that the import is all or
  // nothing.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
  // And the store is not left inside the import's transaction.
  add("storage_add_pin", {{"id", "after"}});
  // cell() reads over another connection, which sees only committed rows. A transaction left open
  // by the import would hide this pin and give 0.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "1");
}

INSTANTIATE_TEST_SUITE_P(RecordTables, BulkTest, ::testing::ValuesIn(kBulkFamilies),
                         [](const auto& info) { return std::string(info.param.table); });

// ---- Readers and defaults -----------------------------------------------------------------------

struct ReaderCase {
  const char* name;
  const char* add;
  const char* table;
  const char* column;
  const char* record;  // JSON text; its id is "r"
  // Written the way cell() gives it: SQL NULL as the text NULL, and reals with six decimals, so
  // -12 in a real column reads -12.000000.
  const char* stored;  // the cell as SQLite holds it
};

// A value of the wrong kind counts as absent. Integers must be written as integers and fit 64
// bits: 3.0, 1e3, "3", true and 9223372036854775808 all give 0, or NULL in an optional column.
// Flags take only true and false, so isActive 0 leaves the default 1 and isDefault 1 leaves 0.
// Reals accept integers but not strings. The track_type column is read from the key "type", and
// bounds are stored as compact JSON with sorted keys, or as the text null.
const ReaderCase kReaderCases[] = {
    {"pin_defaults_category", "storage_add_pin", "user_pins", "category", R"({"id":"r"})", "CUSTOM"},
    {"pin_defaults_visibility", "storage_add_pin", "user_pins", "visibility", R"({"id":"r"})", "private"},
    {"pin_defaults_active", "storage_add_pin", "user_pins", "is_active", R"({"id":"r"})", "1"},
    {"pin_defaults_favorite", "storage_add_pin", "user_pins", "is_favorite", R"({"id":"r"})", "0"},
    {"pin_defaults_sync", "storage_add_pin", "user_pins", "sync_status", R"({"id":"r"})", "local-only"},
    {"pin_name_empty_text_kept", "storage_add_pin", "user_pins", "name", R"({"id":"r","name":""})", ""},
    {"integer_negative", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":-5})", "-5"},
    {"integer_max", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":9223372036854775807})",
     "9223372036854775807"},
    {"integer_min", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":-9223372036854775808})",
     "-9223372036854775808"},
    {"integer_above_range", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":9223372036854775808})",
     "0"},
    {"integer_with_fraction", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":3.0})", "0"},
    {"integer_with_exponent", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":1e3})", "0"},
    {"integer_as_string", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":"3"})", "0"},
    {"integer_as_bool", "storage_add_pin", "user_pins", "priority", R"({"id":"r","priority":true})", "0"},
    {"opt_integer_given", "storage_add_pin", "user_pins", "server_version", R"({"id":"r","serverVersion":3})", "3"},
    {"opt_integer_fraction", "storage_add_pin", "user_pins", "server_version", R"({"id":"r","serverVersion":3.5})",
     "NULL"},
    {"opt_integer_string", "storage_add_pin", "user_pins", "server_version", R"({"id":"r","serverVersion":"3"})",
     "NULL"},
    {"opt_integer_absent", "storage_add_pin", "user_pins", "server_version", R"({"id":"r"})", "NULL"},
    {"opt_text_number", "storage_add_pin", "user_pins", "linked_destination_id",
     R"({"id":"r","linkedDestinationId":7})", "NULL"},
    {"opt_text_given", "storage_add_pin", "user_pins", "linked_destination_id",
     R"({"id":"r","linkedDestinationId":"d1"})", "d1"},
    {"real_as_string", "storage_add_pin", "user_pins", "latitude", R"({"id":"r","latitude":"12.5"})", "0.000000"},
    {"real_from_integer", "storage_add_pin", "user_pins", "longitude", R"({"id":"r","longitude":-12})", "-12.000000"},
    {"flag_false", "storage_add_pin", "user_pins", "is_active", R"({"id":"r","isActive":false})", "0"},
    {"flag_true", "storage_add_pin", "user_pins", "is_favorite", R"({"id":"r","isFavorite":true})", "1"},
    {"flag_number_zero", "storage_add_map_tile", "map_tiles", "is_active", R"({"id":"r","isActive":0})", "1"},
    {"dest_category_default", "storage_add_destination", "emergency_destinations", "category", R"({"id":"r"})",
     "custom"},
    {"dest_priority_fraction", "storage_add_destination", "emergency_destinations", "priority",
     R"({"id":"r","priority":2.5})", "0"},
    {"vehicle_type_default", "storage_add_vehicle_profile", "vehicle_profiles", "vehicle_type", R"({"id":"r"})", "car"},
    {"vehicle_default_as_number", "storage_add_vehicle_profile", "vehicle_profiles", "is_default",
     R"({"id":"r","isDefault":1})", "0"},
    {"collection_type_default", "storage_add_pin_collection", "pin_collections", "collection_type", R"({"id":"r"})",
     "general"},
    {"collection_active_default", "storage_add_pin_collection", "pin_collections", "is_active", R"({"id":"r"})", "1"},
    {"shared_status_default", "storage_add_shared_destination", "shared_destinations", "status", R"({"id":"r"})",
     "pending"},
    {"track_type_default", "storage_add_track", "tracks", "track_type", R"({"id":"r"})", "recorded"},
    {"track_status_default", "storage_add_track", "tracks", "status", R"({"id":"r"})", "completed"},
    {"track_type_from_type_key", "storage_add_track", "tracks", "track_type", R"({"id":"r","type":"planned"})",
     "planned"},
    {"trip_time_as_number", "storage_save_trip", "saved_trips", "created_at", R"({"id":"r","createdAt":5})", ""},
    {"trip_time_as_text", "storage_save_trip", "saved_trips", "updated_at",
     R"({"id":"r","updatedAt":"2024-05-01T10:00:00Z"})", "2024-05-01T10:00:00Z"},
    {"tile_bounds_absent", "storage_add_map_tile", "map_tiles", "bounds_json", R"({"id":"r"})", "null"},
    {"tile_bounds_null", "storage_add_map_tile", "map_tiles", "bounds_json", R"({"id":"r","bounds":null})", "null"},
    {"tile_bounds_compact", "storage_add_map_tile", "map_tiles", "bounds_json",
     R"({"id":"r","bounds":{ "west": -1.5, "east" : [1, 2] }})", R"({"east":[1,2],"west":-1.5})"},
    {"tile_tier_number", "storage_add_map_tile", "map_tiles", "tier", R"({"id":"r","tier":3})", "NULL"},
    {"tile_user", "storage_add_map_tile", "map_tiles", "user_id", R"({"id":"r","userId":"u1"})", "u1"},
    {"route_destination_number", "storage_add_route_history", "route_history", "destination_id",
     R"({"id":"r","destinationId":4})", "NULL"},
    {"route_calculated_at", "storage_add_route_history", "route_history", "calculated_at",
     R"({"id":"r","calculatedAt":1700000000000})", "1700000000000"},
};

class ReaderTest : public StoreTest, public ::testing::WithParamInterface<ReaderCase> {};

// A field of the wrong kind does not fail the add. The column falls back while the stored text
// keeps what was sent, so the two can differ: priority "3" gives 0 in the column and stays "3" in
// the record.
TEST_P(ReaderTest, StoresTheColumnValue) {
  const ReaderCase& c = GetParam();
  ok(c.add, {{"dataJson", c.record}});
  // cell() gives the same result for SQL NULL and for a stored text NULL, so a case cannot tell
  // those two apart.
  EXPECT_EQ(cell(std::string("SELECT ") + c.column + " FROM " + c.table + " WHERE id = 'r'"), c.stored);
  // The record text itself is kept as sent.
  EXPECT_EQ(cell(std::string("SELECT data_json FROM ") + c.table + " WHERE id = 'r'"), c.record);
}

INSTANTIATE_TEST_SUITE_P(Fields, ReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Orderings ----------------------------------------------------------------------------------

struct OrderCase {
  const char* name;
  const char* add;
  const char* list;
  std::vector<Json> records;  // added in this order
  // The ids expected back, in order. A record that the list must leave out is simply not named
  // here.
  std::vector<std::string> listed;
};

// No case lists its records in the order they were added, so plain insertion order can't pass.
// Records hidden by isActive carry the highest sort value of their case, such as priority 9
// against 5, and would come first if they were not filtered. The shared case shows that only the
// exact status "expired" hides a row: "Expired" stays, and so does an expiresAt of 1. A time of
// the wrong kind sorts last, both the string "99999" for tracks and the number 99999 for trips.
const OrderCase kOrderCases[] = {
    {"pins_by_priority_then_newest",
     "storage_add_pin",
     "storage_get_pins",
     {{{"id", "low-new"}, {"priority", 1}, {"lastUpdated", 900}},
      {{"id", "high-old"}, {"priority", 5}, {"lastUpdated", 1}},
      {{"id", "low-newer"}, {"priority", 1}, {"lastUpdated", 950}},
      {{"id", "hidden"}, {"priority", 9}, {"isActive", false}}},
     {"high-old", "low-newer", "low-new"}},
    {"destinations_by_priority_then_newest",
     "storage_add_destination",
     "storage_get_destinations",
     {{{"id", "p1"}, {"priority", 1}, {"lastUpdated", 999}},
      {{"id", "p3"}, {"priority", 3}, {"lastUpdated", 1}},
      {{"id", "p1-new"}, {"priority", 1}, {"lastUpdated", 1000}}},
     {"p3", "p1-new", "p1"}},
    {"vehicles_default_first_then_recent",
     "storage_add_vehicle_profile",
     "storage_get_vehicle_profiles",
     {{{"id", "plain-recent"}, {"lastUsed", 999}},
      {{"id", "default-old"}, {"isDefault", true}, {"lastUsed", 1}},
      {{"id", "default-new"}, {"isDefault", true}, {"lastUsed", 5}}},
     {"default-new", "default-old", "plain-recent"}},
    {"collections_active_newest_first",
     "storage_add_pin_collection",
     "storage_get_pin_collections",
     {{{"id", "old"}, {"lastUpdated", 1}},
      {{"id", "new"}, {"lastUpdated", 2}},
      {{"id", "hidden"}, {"lastUpdated", 3}, {"isActive", false}}},
     {"new", "old"}},
    {"shared_last_written_first_without_expired",
     "storage_add_shared_destination",
     "storage_get_shared_destinations",
     {{{"id", "a"}, {"expiresAt", 1}},
      {{"id", "b"}},
      {{"id", "gone"}, {"status", "expired"}},
      {{"id", "c"}, {"status", "Expired"}}},
     {"c", "b", "a"}},
    {"tracks_newest_first_string_time_as_zero",
     "storage_add_track",
     "storage_get_tracks",
     {{{"id", "t-str"}, {"lastUpdated", "99999"}},
      {{"id", "t2"}, {"lastUpdated", 2}},
      {{"id", "t9"}, {"lastUpdated", 9}}},
     {"t9", "t2", "t-str"}},
    {"trips_by_updated_text",
     "storage_save_trip",
     "storage_get_saved_trips",
     {{{"id", "may"}, {"updatedAt", "2024-05-01T00:00:00Z"}},
      {{"id", "dec"}, {"updatedAt", "2024-12-01T00:00:00Z"}},
      {{"id", "numeric"}, {"updatedAt", 99999}}},
     {"dec", "may", "numeric"}},
    {"tiles_recently_used_first",
     "storage_add_map_tile",
     "storage_get_map_tiles",
     {{{"id", "m1"}, {"lastUsed", 1}},
      {{"id", "m3"}, {"lastUsed", 3}},
      {{"id", "off"}, {"lastUsed", 9}, {"isActive", false}}},
     {"m3", "m1"}},
    {"routes_newest_first",
     "storage_add_route_history",
     "storage_get_route_history",
     {{{"id", "r1"}, {"calculatedAt", 10}}, {{"id", "r3"}, {"calculatedAt", 30}}, {{"id", "r2"}, {"calculatedAt", 20}}},
     {"r3", "r2", "r1"}},
};

class OrderTest : public StoreTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTest, ListsInTheTablesOrder) {
  const OrderCase& c = GetParam();
  // add() waits for each answer before the next call, so the order of writing is fixed, which the
  // shared destinations case depends on.
  for (const Json& record : c.records) add(c.add, record);
  // Comparing the whole vectors catches a wrong order, a missing row and a row that should have
  // been hidden.
  EXPECT_EQ(ids(ok(c.list)), c.listed);
}

INSTANTIATE_TEST_SUITE_P(Lists, OrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// None of these records carries a time, so the order can come only from when each row was last
// written. The update of "a", the oldest, lifts it above "c" and "b", which keep their places.
TEST_F(StoreTest, SharedDestinationWrittenAgainMovesToTheFront) {
  for (const char* id : {"a", "b", "c"}) add("storage_add_shared_destination", {{"id", id}});
  EXPECT_EQ(ids(ok("storage_get_shared_destinations")), (std::vector<std::string>{"c", "b", "a"}));
  ok("storage_update_shared_destination", {{"id", "a"}, {"dataJson", R"({"id":"a","status":"accepted"})"}});
  EXPECT_EQ(ids(ok("storage_get_shared_destinations")), (std::vector<std::string>{"a", "c", "b"}));
}

}  // namespace
}  // namespace tovra::test
