// The alerts database on real files: schema, purge of old seen events, the loads and the map
// registration statements.
#include <sqlite3.h>

#include "alerts/alerts_db.h"
#include "alerts/fixture.h"
#include "framework/sqlite.h"

namespace tovra::test {
namespace {

using alerts::AlertSettings;

// Each helper opens its own connection to the same file, so a test sees what was committed to disk
// and not state held by the code under test.
class AlertsDbTest : public AlertsTest {
 protected:
  // A side connection for arranging and checking rows the way another program would.
  sqlite::Connection open_side() {
    // The create flag makes a missing file appear, so a check that the database does not exist yet
    // must come before any use of these helpers.
    auto db = sqlite::Connection::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto db = open_side();
    auto statement = sqlite::Statement::prepare(db, sql);
    EXPECT_TRUE(statement) << statement.error();
    std::vector<std::vector<std::string>> out;
    // Steps until no row is left and reads each column as text, which is why counts are compared
    // with strings such as "2".
    while (*statement->step()) {
      std::vector<std::string> row;
      for (int i = 0; i < statement->column_count(); ++i) row.push_back(statement->column_text(i));
      out.push_back(row);
    }
    return out;
  }
  void exec(const std::string& sql) {
    auto db = open_side();
    auto done = db.exec(sql);
    // A fatal assertion returns from this helper only; the calling test goes on after it.
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(AlertsDbTest, FirstOpeningCreatesTheFourTablesAndLaterOpeningsKeepRows) {
  ASSERT_FALSE(fs::exists(db_path()));
  ASSERT_TRUE(alerts::init_alerts_db(*app_));
  // The list is compared whole, so an extra table would fail it too, including the sqlite_sequence
  // table that SQLite adds for AUTOINCREMENT columns.
  auto tables = rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{
                        {"alert_settings"}, {"downloaded_maps"}, {"seen_alerts"}, {"seen_events"}}));
  // Column order matters as well as the names: rows inserted with VALUES and no column list depend
  // on it.
  auto columns = rows("SELECT name FROM pragma_table_info('downloaded_maps') ORDER BY cid");
  EXPECT_EQ(columns, (std::vector<std::vector<std::string>>{
                         {"tile_code"}, {"name"}, {"north"}, {"south"}, {"east"}, {"west"}, {"downloaded_at"}}));

  register_region("us-ca");
  ASSERT_TRUE(alerts::record_seen_events(*app_, {"ev-1"}));
  // The snapshot includes downloaded_at, so a second opening that rewrote the row with a new time
  // would show.
  auto before = rows("SELECT * FROM downloaded_maps");
  ASSERT_TRUE(alerts::init_alerts_db(*app_));
  EXPECT_EQ(rows("SELECT * FROM downloaded_maps"), before);
  EXPECT_EQ(rows("SELECT event_id FROM seen_events"), (std::vector<std::vector<std::string>>{{"ev-1"}}));
  // No pragma is set: the default rollback journal.
  EXPECT_EQ(rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"delete"}}));
}

TEST_F(AlertsDbTest, OpeningForgetsSeenEventsOlderThanSevenDaysButNoAlerts) {
  ASSERT_TRUE(alerts::init_alerts_db(*app_));
  exec(
      "INSERT INTO seen_events VALUES ('old', datetime('now', '-8 days')),"
      " ('recent', datetime('now', '-6 days')), ('now', datetime('now'))");
  exec("INSERT INTO seen_alerts VALUES ('ancient', datetime('now', '-400 days'))");
  // The rows were added after the first opening, so it is the opening done by this read that drops
  // the one of 8 days. The one of 6 days is inside the limit and stays.
  auto events = alerts::read_seen_events(*app_);
  ASSERT_TRUE(events) << events.error();
  std::sort(events->begin(), events->end());
  EXPECT_EQ(*events, (std::vector<std::string>{"now", "recent"}));
  EXPECT_EQ(*alerts::read_seen_alerts(*app_), std::vector<std::string>{"ancient"});
}

TEST_F(AlertsDbTest, RecordingASeenIdAgainKeepsItsFirstTime) {
  ASSERT_TRUE(alerts::init_alerts_db(*app_));
  exec("INSERT INTO seen_events VALUES ('ev', '2026-01-01 00:00:00')");
  // Older than seven days would be purged; keep it recent enough relative to now.
  exec("UPDATE seen_events SET seen_at = datetime('now', '-1 day')");
  auto first = rows("SELECT seen_at FROM seen_events");
  // Mixes a known id with a new one: "ev" keeps its row and "ev-2" is added, giving the count of 2
  // below. The alert calls repeat an id within one call and again across calls, and one row
  // remains.
  ASSERT_TRUE(alerts::record_seen_events(*app_, {"ev", "ev-2"}));
  ASSERT_TRUE(alerts::record_seen_alerts(*app_, {"al", "al"}));
  ASSERT_TRUE(alerts::record_seen_alerts(*app_, {"al"}));
  ASSERT_TRUE(alerts::record_seen_alerts(*app_, {}));  // nothing to write, nothing opened
  // The stored time lies a day back, so a rewrite with the current time could not pass for the old
  // value.
  EXPECT_EQ(rows("SELECT seen_at FROM seen_events WHERE event_id = 'ev'"), first);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM seen_events"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM seen_alerts"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(AlertsDbTest, RowsThatAreNotTextAreLeftOutOfTheLoads) {
  ASSERT_TRUE(alerts::init_alerts_db(*app_));
  // The column's text affinity turns numbers into text; blobs and nulls stay what they are.
  exec(
      "INSERT INTO seen_events VALUES ('a', datetime('now')), (NULL, datetime('now')), (x'00ff', datetime('now')),"
      " ('b', datetime('now'))");
  // The insert succeeds, so the table itself accepts a null or a blob as an id, and leaving them
  // out is up to the load. The odd rows do not make it fail.
  auto events = alerts::read_seen_events(*app_);
  ASSERT_TRUE(events);
  std::sort(events->begin(), events->end());
  EXPECT_EQ(*events, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AlertsDbTest, StoredSettingsReadOnlyWhenWholeAndWellFormed) {
  // The outer star unwraps the result and leaves an optional: having no settings is a success with
  // no value, not an error.
  EXPECT_EQ(*alerts::read_settings(*app_), std::nullopt) << "a fresh file has no settings";
  AlertSettings saved;
  saved.poll_interval_secs = 60;
  saved.event_types = {"fire"};
  ASSERT_TRUE(alerts::save_settings(*app_, saved));
  // Compares the exact text, which fixes the key order and shows that fields left at their
  // defaults are written too.
  EXPECT_EQ(
      rows("SELECT settings_json FROM alert_settings"),
      (std::vector<std::vector<std::string>>{{R"({"enabled":true,"poll_interval_secs":60,"min_severity":2,)"
                                              R"("event_types":["fire"],"notify_all":false,"play_sound":true})"}}));
  EXPECT_EQ(*alerts::read_settings(*app_), saved);

  // Four ways to be malformed: no JSON at all, missing keys, a repeated key, and a byte order mark
  // before text that is otherwise the same as the saved settings, so the mark alone causes the
  // refusal.
  for (std::string broken :
       {std::string("not json"), std::string(R"({"enabled":true})"),
        std::string(R"({"enabled":true,"enabled":false,"poll_interval_secs":1,"min_severity":2,)"
                    R"("event_types":[],"notify_all":false,"play_sound":true})"),
        "\xEF\xBB\xBF" + std::string(R"({"enabled":true,"poll_interval_secs":60,"min_severity":2,)"
                                     R"("event_types":["fire"],"notify_all":false,"play_sound":true})")}) {
    // Pasting the text between quotes works because none of the samples contains a single quote.
    exec("UPDATE alert_settings SET settings_json = '" + broken + "'");
    EXPECT_EQ(*alerts::read_settings(*app_), std::nullopt) << broken;
  }
  exec("UPDATE alert_settings SET settings_json = 7");
  EXPECT_EQ(*alerts::read_settings(*app_), std::nullopt) << "a number is not text";

  // The table holds one row at most.
  auto db = open_side();
  // Goes to the connection directly because the exec helper would report the expected failure as a
  // test failure.
  auto second = db.exec("INSERT INTO alert_settings VALUES (2, '{}')");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("CHECK constraint failed"), std::string::npos) << second.error();
}

TEST_F(AlertsDbTest, OpeningFailuresNameTheirStep) {
  fs::create_directories(db_path());  // a folder where the file should be
  auto db = alerts::init_alerts_db(*app_);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to open alerts database: ")) << db.error();
  // The readers open the database themselves and hand on the opening error unchanged, so its
  // wording is the same from each of them.
  EXPECT_EQ(alerts::read_seen_events(*app_).error(), db.error());
  EXPECT_EQ(alerts::get_registered_maps(*app_).error(), db.error());
  fs::remove(db_path());

  // A file that is not a database fails at the first table.
  write_file(db_path(), std::string(4096, 'x'));
  // SQLite does not read the file's header when opening it, so the open succeeds and the fault
  // appears with the first statement that needs the contents.
  db = alerts::init_alerts_db(*app_);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to create downloaded_maps table: file is not a database")) << db.error();
  fs::remove(db_path());

  // A data directory that cannot be created.
  fs::remove_all(data_dir());
  write_file(data_dir(), "a file where the data directory should be");
  db = alerts::init_alerts_db(*app_);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to create data dir: ")) << db.error();
}

TEST_F(AlertsDbTest, RegisteredMapsListInTheCommandsForm) {
  EXPECT_EQ(*call("get_registered_maps"), Json::array());
  register_region("b", 49, 24.5, -66.9, -125);
  register_region("a", 10, 20, 5, -5);  // north below south: stored unchanged
  register_region("b", 1, 2, 3, 4);     // a second registration replaces the row
  // The ordered form keeps the keys as the command wrote them, with tile_code before name and
  // bounds, so the text can be compared directly. Whole numbers print as 10.0 because bounds are
  // floating-point values.
  auto listed = call_ordered("get_registered_maps");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(),
            R"([{"tile_code":"a","name":"Region a","bounds":{"north":10.0,"south":20.0,"east":5.0,"west":-5.0}},)"
            R"({"tile_code":"b","name":"Region b","bounds":{"north":1.0,"south":2.0,"east":3.0,"west":4.0}}])")
      << "a replaced row moves to the end of the table's order";
  // datetime() returns "YYYY-MM-DD HH:MM:SS", so a row counts only if its time is already stored
  // in that form; one with a "T" or a zone suffix would not be equal.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM downloaded_maps WHERE downloaded_at = datetime(downloaded_at)"),
            (std::vector<std::vector<std::string>>{{"2"}}));

  EXPECT_EQ(*call("unregister_map_from_alerts", {{"tileCode", "b"}}), Json(nullptr));
  // Removing a region that was never registered succeeds with the same null answer.
  EXPECT_EQ(*call("unregister_map_from_alerts", {{"tileCode", "never-registered"}}), Json(nullptr));
  EXPECT_EQ(call("get_registered_maps")->size(), 1u);

  // A row whose bounds are not numbers is skipped.
  exec("INSERT INTO downloaded_maps VALUES ('bad', 'Bad', 'north', 0, 0, 0, datetime('now'))");
  EXPECT_EQ(call("get_registered_maps")->size(), 1u);
}

TEST_F(AlertsDbTest, MapCommandsCheckTheirArguments) {
  auto missing =
      call("register_map_for_alerts", {{"tileCode", "x"}, {"name", "X"}, {"north", 1}, {"south", 2}, {"east", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `west` for command `register_map_for_alerts`: command register_map_for_alerts missing "
            "required key west");
  // A number is refused as the tile code, not turned into the text "5".
  auto wrong = call("register_map_for_alerts",
                    {{"tileCode", 5}, {"name", "X"}, {"north", 1}, {"south", 2}, {"east", 3}, {"west", 4}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `tileCode`")) << wrong.error();
  // Neither refused call left a row behind.
  EXPECT_EQ(call("get_registered_maps")->size(), 0u);
  EXPECT_FALSE(call("unregister_map_from_alerts", Json::object()));

  // A folder in place of the file makes the opening fail once the arguments have passed their
  // checks, and the caller receives that error.
  fs::remove(db_path());
  fs::create_directories(db_path());
  auto failed = call("register_map_for_alerts",
                     {{"tileCode", "x"}, {"name", "X"}, {"north", 1}, {"south", 2}, {"east", 3}, {"west", 4}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to open alerts database: ")) << failed.error();
}

}  // namespace
}  // namespace tovra::test
