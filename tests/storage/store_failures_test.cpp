// Failures and what survives them: bulk imports that fail midway, a failing COMMIT, a listing that
// fails while reading, the poisoned lock, hostile input, a store that never opened, and records
// surviving a restart of the program.
#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/store.h"
#include "store_fixture.h"
#include "support/invoke_tool.h"

namespace tovra::test {
namespace {

using StoreFailures = StoreTest;

// Makes the record store fail in controlled ways and checks both the error text and what the
// database holds afterwards. In the fixture tests, exec installs triggers, views or altered
// tables, the storage commands run over them, and cell reads the result back. The triggers act on
// pins named 'bad', which the import texts place after good ones, so the failure comes when
// something has already been written. The StoreOnDisk tests prepare a data directory, run the
// whole program over it, and judge its answers, its stderr and sometimes the file. Several tests
// end with one more write, to show that the failure left no transaction open.
const std::string kThreePins = R"([{"id":"a","name":"ok"},{"id":"b","name":"bad"},{"id":"c","name":"ok"}])";

TEST_F(StoreFailures, BulkImportSkipsAFailingElementAndCountsOnlyWhatItWrote) {
  // RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open, so a and c can
  // still be committed together and the answer is 2 of 3.
  exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON user_pins WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'pin refused'); END");
  EXPECT_EQ(ok("storage_bulk_import_pins", {{"recordsJson", kThreePins}}), Json(2));
  // The ordered subquery fixes the order in which group_concat meets the ids.
  EXPECT_EQ(cell("SELECT group_concat(id) FROM (SELECT id FROM user_pins ORDER BY id)"), "a,c");
}

TEST_F(StoreFailures, BulkImportStopsWhenSqliteRollsTheTransactionBack) {
  // A rollback by SQLite itself, as after a full disk or an I/O error: the rest must not be
  // written outside the transaction and reported as imported.
  exec(
      "CREATE TRIGGER roll_back BEFORE INSERT ON user_pins WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END");
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", kThreePins}}), "disk trouble");
  // Pin a was written before b failed and goes with the rollback. Had the import gone on, c would
  // have been committed on its own and the count would be 1.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");

  // The store goes on working, outside any transaction: another connection sees the next write.
  add("storage_add_pin", {{"id", "after"}});
  EXPECT_EQ(cell("SELECT group_concat(id) FROM user_pins"), "after");
}

// Many more records than are read ahead of the writer at a time.
std::string many_pins(int n, const std::string& tail = "") {
  std::string records = "[";
  // Every thousandth record is bad, at i = 999, 1999 and so on: many_pins(5000) has 5 bad and 4995
  // good ones.
  for (int i = 0; i < n; ++i) {
    if (i) records += ",";
    records += R"({"id":"p)" + std::to_string(i) + R"(","name":")" + (i % 1000 == 999 ? "bad" : "ok") + R"("})";
  }
  // tail goes inside the array, before the closing bracket, so a caller can spoil the text at its
  // very end.
  return records + tail + "]";
}

TEST_F(StoreFailures, LargeImportsKeepEveryAnswerOfTheSmallOnes) {
  exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON user_pins WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'pin refused'); END");
  // The five refused pins lie far apart, so skipping has to work all along the import and the
  // count has to add up across it.
  EXPECT_EQ(ok("storage_bulk_import_pins", {{"recordsJson", many_pins(5000)}}), Json(4995));
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "4995");
  // p4999 is bad, so p4998 is the last record that can be stored; its text must come through
  // unchanged.
  EXPECT_EQ(cell("SELECT data_json FROM user_pins WHERE id = 'p4998'"), R"({"id":"p4998","name":"ok"})");

  // A piece near the end that does not parse: the whole text's error, nothing written.
  exec("DELETE FROM user_pins");
  // The comma after "last" has no member behind it, so the text fails to parse only after 5000
  // good records.
  const std::string broken = many_pins(5000, R"(,{"id":"last",})");
  // The expected error comes from parsing the whole text at once, so any position in it must count
  // from the start of the text, not from the start of a piece.
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", broken}}), parse_json(broken).error());
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");

  // SQLite rolling back early while the text is broken further on: still the JSON error.
  exec("DROP TRIGGER refuse_bad");
  // The first bad pin is p999, so this rollback happens long before the broken end of the text
  // could be reached by writing in order.
  exec(
      "CREATE TRIGGER roll_back BEFORE INSERT ON user_pins WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END");
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", broken}}), parse_json(broken).error());
  // With the same trigger and well-formed text, the database error is the one reported.
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", many_pins(5000)}}), "disk trouble");
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
  add("storage_add_pin", {{"id", "after"}});
  // Only the new pin is there: nothing from the failed imports came back with the next write.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "1");
}

TEST_F(StoreFailures, FailedCommitIsRolledBackAndLaterWritesAreKept) {
  exec("CREATE TABLE owners (id TEXT PRIMARY KEY)");
  // A deferred foreign key is checked at COMMIT, not at the INSERT. Each pin is therefore
  // accepted, the trigger's row for the unknown owner included, and only the COMMIT fails.
  exec("CREATE TABLE owned (owner TEXT REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED)");
  exec(
      "CREATE TRIGGER orphan AFTER INSERT ON user_pins WHEN NEW.name = 'bad' "
      "BEGIN INSERT INTO owned VALUES ('nobody'); END");
  // SQLite keeps the transaction open after such a COMMIT, so the store has to roll it back
  // itself.
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", kThreePins}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");

  // Left inside the dead transaction, this write would never reach the file.
  add("storage_add_pin", {{"id", "after"}});
  EXPECT_EQ(cell("SELECT group_concat(id) FROM user_pins"), "after");
  // A second import needs to begin a transaction of its own, which SQLite refuses while an old one
  // is still open. This pin has no name, so the trigger does not fire.
  EXPECT_EQ(ok("storage_bulk_import_pins", {{"recordsJson", R"([{"id":"x"}])"}}), Json(1));
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "2");
}

TEST_F(StoreFailures, ListingThatFailsWhileReadingAnswersTheError) {
  // Tracks whose second row, in list order, fails when it is read.
  exec("DROP TABLE tracks");
  exec("CREATE TABLE track_rows (id TEXT PRIMARY KEY, last_updated INTEGER NOT NULL)");
  // The index lets SQLite walk the rows in time order without sorting them first, so c is
  // delivered before b is evaluated and fails.
  exec("CREATE INDEX track_rows_time ON track_rows(last_updated)");
  // The view takes the place of the table under the same name. json('broken') raises its error
  // only when the row for b is computed, not when the statement is prepared.
  exec(
      "CREATE VIEW tracks AS SELECT id, last_updated, "
      "CASE WHEN id = 'b' THEN json('broken') ELSE json_object('id', id) END AS data_json FROM track_rows");
  exec("INSERT INTO track_rows VALUES ('a', 1), ('b', 2), ('c', 3)");
  // The row already read must not be returned as if it were the full list.
  EXPECT_EQ(err("storage_get_tracks"), "malformed JSON");
  exec("DELETE FROM track_rows WHERE id = 'b'");
  // With b gone the same view lists normally, newest first: c has time 3, a has time 1.
  EXPECT_EQ(ids(ok("storage_get_tracks")), (std::vector<std::string>{"c", "a"}));
}

TEST_F(StoreFailures, TableMissingAColumnAnswersSqlitesText) {
  exec("DROP TABLE tracks");
  // The table lacks track_type, and SQLite's own message about it must reach the caller unchanged.
  exec(
      "CREATE TABLE tracks (id TEXT PRIMARY KEY, name TEXT, created_at INTEGER, last_updated INTEGER, "
      "data_json TEXT)");
  EXPECT_EQ(err("storage_add_track", {{"dataJson", R"({"id":"t"})"}}), "table tracks has no column named track_type");
}

TEST_F(StoreFailures, PoisonedLockRefusesEveryLaterCommand) {
  auto state = app_->states().get<storage::StorageState>();
  ASSERT_NE(state, nullptr);
  add("storage_add_pin", {{"id", "before"}});
  try {
    // The guard is still held when the exception is thrown; its destruction during unwinding is
    // what marks the lock as poisoned.
    auto db = storage::lock_db(*state);
    ASSERT_TRUE(db.has_value());
    // The open transaction stands for work left half done, the reason later commands may not
    // simply carry on with this connection.
    ASSERT_TRUE(db->db().exec("BEGIN").has_value());
    throw std::runtime_error("fault in the middle of a command");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "DB lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(err("storage_get_pins"), poisoned);
  EXPECT_EQ(err("storage_add_pin", {{"dataJson", "{}"}}), poisoned);
  EXPECT_EQ(err("storage_clear_all_data"), poisoned);
  // Arguments are parsed before the lock is taken.
  EXPECT_NE(err("storage_add_pin", {{"dataJson", "{"}}).find("parse error"), std::string::npos);
  // The first element is valid and the second is not, so the import has to find the parse error
  // before it reports the lock.
  EXPECT_NE(err("storage_bulk_import_pins", {{"recordsJson", "[{}, {]"}}).find("parse error"), std::string::npos);
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", "[{}]"}}), poisoned);
  // Asked again at the end, because the refused commands in between must not clear the poisoning.
  EXPECT_EQ(err("storage_get_pins"), poisoned);
}

TEST_F(StoreFailures, IdsAreBoundWithTheirLength) {
  // The length 3 is given because the constructor would otherwise stop at the NUL and make the id
  // "a".
  const std::string with_nul = std::string("a\0b", 3);
  EXPECT_EQ(ok("storage_add_pin", {{"dataJson", R"({"id":"a\u0000b"})"}}), Json(with_nul));
  EXPECT_EQ(ok("storage_add_pin", {{"dataJson", R"({"id":"a"})"}}), Json("a"));
  // Bound only up to the NUL, both ids would be "a" and could not be two rows.
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "2");
  // Deleting the shorter id must leave the longer one, which starts with the same letter, in
  // place.
  ok("storage_hard_delete_pin", {{"id", "a"}});
  auto left = ok("storage_get_pins");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], with_nul);
  ok("storage_hard_delete_pin", {{"id", with_nul}});
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
}

TEST_F(StoreFailures, DeeplyNestedJsonIsRefusedClearly) {
  // 5000 levels are far past the limit of 128, and the brackets are balanced, so depth is the only
  // thing wrong with the text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string deep_record = R"({"id":"x","nested":)" + deep + "}";
  EXPECT_EQ(err("storage_add_pin", {{"dataJson", deep_record}}), "JSON nested deeper than 128 levels");
  // The import does not treat such a record as one bad element to skip: the whole call fails.
  EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", "[" + deep_record + "]"}}),
            "JSON nested deeper than 128 levels");
  EXPECT_EQ(err("storage_set_preferences", {{"dataJson", deep}}), "JSON nested deeper than 128 levels");
  EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
}

TEST(StoreWithoutDatabase, StorageCommandsAnswerTheStateErrorWhileOthersWork) {
  ScopedDataHome home;
  auto app = main::assemble(main::default_settings());  // no set-up step: the store is never opened
  // The callback holds a reference to this promise, so it must outlive the call; waiting on the
  // future below sees to that.
  std::promise<Result<Json>> answer;
  app->invoke("storage_get_pins", Json::object(), {}, [&](Result<Json> r) { answer.set_value(std::move(r)); });
  auto result = answer.get_future().get();
  ASSERT_FALSE(result.has_value());
  // The state is missing altogether, so the answer is the framework's text about it and not a
  // database error.
  EXPECT_EQ(result.error(),
            "state not managed for field `state` on command `storage_get_pins`. You must call `.manage()` before "
            "using this command");
}

TEST(StoreOnDisk, CorruptDatabaseIsLoggedAndOnlyStorageCommandsFail) {
  ScopedDataHome home;
  std::filesystem::create_directories(home.data_dir());
  const std::string garbage(8192, 'x');
  write_file(home.data_dir() / "tovra_data.db", garbage);
  auto run = run_invoke(home.home(), {invocation("storage_get_pins"), invocation("get_app_version"),
                                      invocation("storage_add_pin", {{"dataJson", "{}"}})});
  // The program starts and ends normally without a store.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (Json{{"err",
                               "state not managed for field `state` on command `storage_get_pins`. You must "
                               "call `.manage()` before using this command"}}));
  // A command that needs no storage still answers, between two that fail.
  EXPECT_TRUE(answers[1].contains("ok")) << answers[1];
  EXPECT_TRUE(answers[2].contains("err")) << answers[2];
  EXPECT_NE(run.stderr_text.find("ERROR tovra_maps_macos] Failed to initialize storage database: Failed to set PRAGMA: "
                                 "file is not a database"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_EQ(read_file(home.data_dir() / "tovra_data.db"), garbage);  // the user's file is left alone
}

TEST(StoreOnDisk, SchemaThatFailsMidwayLeavesNothingOfItBehind) {
  ScopedDataHome home;
  std::filesystem::create_directories(home.data_dir());
  {
    // A table of another program under one of our names, without a column that an index needs.
    auto db = sqlite::Connection::open(home.data_dir() / "tovra_data.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    // The program's own schema step accepts or skips this table by name and then fails on what is
    // missing from it, after other tables have been created.
    ASSERT_TRUE(db->exec("CREATE TABLE tracks (id TEXT PRIMARY KEY)").has_value());
  }
  auto run = run_invoke(home.home(), {invocation("storage_get_pins")});
  ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
  EXPECT_TRUE(run.answers()[0].contains("err"));
  EXPECT_NE(run.stderr_text.find("Failed to initialize storage database: Failed to create tables: "), std::string::npos)
      << run.stderr_text;
  auto db = sqlite::Connection::open(home.data_dir() / "tovra_data.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  // sqlite_master lists every table and index, so anything left from the failed schema would show
  // up in this one string.
  auto tables = sqlite::Statement::prepare(*db, "SELECT group_concat(name) FROM sqlite_master");
  ASSERT_TRUE(tables.has_value());
  // value_or(false) makes a step that failed count the same as one that found no row.
  ASSERT_TRUE(tables->step().value_or(false));
  // The second name is the index SQLite creates by itself for a TEXT primary key.
  EXPECT_EQ(tables->column_text(0), "tracks,sqlite_autoindex_tracks_1");  // the tables before it were not kept
}

TEST(StoreOnDisk, DataDirectoryThatIsAFileLeavesTheStoreClosed) {
  ScopedDataHome home;
  // The directory has to go first, so that a plain file can take its path and no database can be
  // created beneath it.
  std::filesystem::remove_all(home.data_dir());
  write_file(home.data_dir(), "not a folder");
  auto run = run_invoke(home.home(), {invocation("storage_get_preferences")});
  ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
  EXPECT_TRUE(run.answers()[0].contains("err"));
  EXPECT_NE(run.stderr_text.find("Failed to initialize storage database: Failed to open tovra_data.db: "),
            std::string::npos)
      << run.stderr_text;
}

TEST(StoreOnDisk, RecordsSurviveARestart) {
  ScopedDataHome home;
  // The uneven spaces, the decimal and the non-ASCII note would give away a record that was parsed
  // and written out again rather than stored as sent.
  const std::string pin = R"({"id":"p1", "name":"Shelter", "latitude":45.5, "priority":3, "note":"é ✓"})";
  const std::string prefs = R"({"units":"metric","lastUpdated":10})";
  auto first = run_invoke(
      home.home(),
      {invocation("storage_add_pin", {{"dataJson", pin}}),
       invocation("storage_bulk_import_destinations",
                  {{"recordsJson", R"([{"id":"d1","priority":1},{"id":"d2","priority":2}])"}}),
       invocation("storage_set_preferences", {{"dataJson", prefs}}),
       invocation("storage_add_track", {{"dataJson", R"({"id":"t1","points":[[1.5,2.5]]})"}}),
       invocation("storage_save_map_style",
                  {{"dataJson", R"({"id":"ca-dark","tileCode":"ca","styleType":"dark","styleJson":"{\"v\":8}"})"}})},
      {}, {"TOVRA_LOG=info"});
  ASSERT_EQ(first.answers().size(), 5u) << first.stderr_text;
  EXPECT_EQ(first.answers()[1], (Json{{"ok", 2}}));
  for (const std::string& line : {"INFO  tovra_maps_macos::storage] Opening storage database at \"" +
                                      (home.data_dir() / "tovra_data.db").string() + "\"",
                                  std::string("INFO  tovra_maps_macos::storage] Storage database ready"),
                                  std::string("INFO  tovra_maps_macos] SQLite storage initialized")})
    EXPECT_NE(first.stderr_text.find(line), std::string::npos) << line << "\n" << first.stderr_text;

  // A new run over the same home: whatever it answers can only have come from disk.
  auto second =
      run_invoke(home.home(), {invocation("storage_get_pins"), invocation("storage_get_destinations"),
                               invocation("storage_get_preferences"), invocation("storage_get_tracks"),
                               invocation("storage_get_map_style", {{"tileCode", "ca"}, {"styleType", "dark"}})});
  auto answers = second.answers();
  ASSERT_EQ(answers.size(), 5u) << second.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", Json::array({Json::parse(pin)})}}));
  // d2 was imported last but is listed first, with the higher priority.
  EXPECT_EQ(answers[1], (Json{{"ok", Json::parse(R"([{"id":"d2","priority":2},{"id":"d1","priority":1}])")}}));
  EXPECT_EQ(answers[2], (Json{{"ok", Json::parse(prefs)}}));
  EXPECT_EQ(answers[3], (Json{{"ok", Json::parse(R"([{"id":"t1","points":[[1.5,2.5]]}])")}}));
  // styleJson was sent as a string that contains JSON, and it comes back as that string, not as an
  // object.
  EXPECT_EQ(answers[4]["ok"]["styleJson"], R"({"v":8})");

  // The file itself holds the text as sent.
  auto db = sqlite::Connection::open(home.data_dir() / "tovra_data.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  auto st = sqlite::Statement::prepare(*db, "SELECT data_json FROM user_pins");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value_or(false));
  // Compared as text, not as parsed JSON, so a change in spacing would fail here although the
  // comparison of the answers above would not notice it.
  EXPECT_EQ(st->column_text(0), pin);

  // Clearing all data is logged and lasts too.
  auto third = run_invoke(home.home(), {invocation("storage_clear_all_data")}, {}, {"TOVRA_LOG=info"});
  EXPECT_EQ(third.answers(), (std::vector<Json>{Json{{"ok", nullptr}}}));
  EXPECT_NE(third.stderr_text.find("All user data cleared from SQLite"), std::string::npos) << third.stderr_text;
  // Another run, because the one that cleared the data could answer from memory. Emptied lists
  // come back as an empty array and preferences as null.
  auto fourth = run_invoke(home.home(), {invocation("storage_get_pins"), invocation("storage_get_preferences")});
  EXPECT_EQ(fourth.answers(), (std::vector<Json>{Json{{"ok", Json::array()}}, Json{{"ok", nullptr}}}));
}

}  // namespace
}  // namespace tovra::test
