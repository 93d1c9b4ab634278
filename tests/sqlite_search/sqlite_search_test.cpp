// Named search databases through the command table, over search databases built here.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/sqlite.h"
#include "routing/command_harness.h"
#include "support/invoke_tool.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Drives the sqlite_search commands against databases built on disk for each test and compares the
// exact JSON or error text that comes back. make_db writes a file through a connection of its own,
// which is gone by the time a command opens the path. In the fixture, open binds a name to a file
// inside the app and query then runs SQL under that name, so a query succeeds only after an open
// in the same test. The last test sends the same commands to the program itself through
// run_invoke.
void make_db(const fs::path& path, const std::string& sql) {
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // A fatal assertion leaves only this helper: the calling test goes on after it, without a usable
  // file.
  ASSERT_TRUE(db.has_value()) << db.error();
  auto done = db->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error();
}

// The fts5 table serves MATCH queries. In shelters, row 1 has a value of each storage class and
// row 2 has NULL wherever one is possible, so the two rows cover the conversion of every column
// type.
const char* kStreets = R"(
  CREATE VIRTUAL TABLE streets USING fts5(name, city);
  INSERT INTO streets VALUES ('Main Street', 'Springfield'), ('Maple Avenue', 'Shelbyville'), ('Oak Road', 'Springfield');
  CREATE TABLE shelters (id INTEGER PRIMARY KEY, name TEXT, capacity INTEGER, rating REAL, icon BLOB);
  INSERT INTO shelters VALUES (1, 'School gym', 200, 4.5, x'00ff10'), (2, 'Church hall', NULL, NULL, NULL);
)";

class SqliteSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    app = main::assemble(main::default_settings());
    make_db(dir / "streets.db", kStreets);
  }
  // Runs before the members are destroyed, so the runtime stops while the directories still exist.
  void TearDown() override { app->runtime().shutdown(); }

  Result<Json> open(const std::string& name, const std::string& path) {
    return call(*app, "sqlite_search_open", {{"dbName", name}, {"localPath", path}});
  }
  // params defaults to an empty array, not to nothing, because the command refuses a call that
  // lacks it.
  Result<Json> query(const std::string& name, const std::string& sql, Json params = Json::array()) {
    return call(*app, "sqlite_search_query", {{"dbName", name}, {"sql", sql}, {"params", std::move(params)}});
  }

  // The order of these members matters: home and dir exist before SetUp assembles the app, and
  // app, declared last, is released first.
  ScopedDataHome home;
  TempDir dir;
  std::shared_ptr<App> app;
};

TEST_F(SqliteSearch, OpenQueryClose) {
  EXPECT_EQ(ok(open("streets", (dir / "streets.db").string())), nullptr);
  EXPECT_EQ(ok(call(*app, "sqlite_search_is_open", {{"dbName", "streets"}})), true);
  // The prefix term ma* matches Main and Maple without regard to case and leaves out Oak Road.
  EXPECT_EQ(ok(query("streets", "SELECT name FROM streets WHERE streets MATCH ?1 ORDER BY rank", {"ma*"})),
            (Json{{{"name", "Main Street"}}, {{"name", "Maple Avenue"}}}));
  // A blob comes back as an array of byte values, so x'00ff10' is 0, 255, 16, and NULL is a JSON
  // null with its key kept.
  EXPECT_EQ(
      ok(query("streets", "SELECT * FROM shelters ORDER BY id")),
      (Json{{{"capacity", 200}, {"icon", {0, 255, 16}}, {"id", 1}, {"name", "School gym"}, {"rating", 4.5}},
            {{"capacity", nullptr}, {"icon", nullptr}, {"id", 2}, {"name", "Church hall"}, {"rating", nullptr}}}));
  // No rows gives an empty array, not null.
  EXPECT_EQ(ok(query("streets", "SELECT 1 WHERE 0")), Json::array());
  EXPECT_EQ(ok(call(*app, "sqlite_search_close", {{"dbName", "streets"}})), nullptr);
  EXPECT_EQ(ok(call(*app, "sqlite_search_is_open", {{"dbName", "streets"}})), false);
  EXPECT_EQ(err(query("streets", "SELECT 1")), "no open connection: streets");
  // Closing a name that was never opened succeeds, so callers need not check first.
  EXPECT_EQ(ok(call(*app, "sqlite_search_close", {{"dbName", "never"}})), nullptr);
}

TEST_F(SqliteSearch, FailedOpenNamesThePathAndChangesNothing) {
  const std::string missing = (dir / "missing.db").string();
  EXPECT_EQ(err(open("m", missing)), "open m @ " + missing + ": unable to open database file");
  // Opening must not create the file it failed to find.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(ok(call(*app, "sqlite_search_is_open", {{"dbName", "m"}})), false);

  // The name needs a working connection before the two refused opens; only then can the last query
  // show that neither of them replaced it.
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  // The explicit length 2 keeps the NUL, which a plain literal would end at. The reported position
  // is the length of the path in front of it.
  std::string with_nul = (dir / "streets.db").string() + std::string("\0z", 2);
  EXPECT_EQ(err(open("s", with_nul)), "open s @ " + with_nul + ": nul byte found in provided data at position: " +
                                          std::to_string((dir / "streets.db").string().size()));
  EXPECT_EQ(err(open("s", missing)), "open s @ " + missing + ": unable to open database file");
  EXPECT_EQ(ok(query("s", "SELECT count(*) AS n FROM shelters")), (Json{{{"n", 2}}}));  // still the first file
}

TEST_F(SqliteSearch, ReopeningANameSwitchesToTheNewFile) {
  // Both files have a shelters table, but only this one holds Library, so the answer shows which
  // file the name now stands for.
  make_db(dir / "other.db", "CREATE TABLE shelters (name TEXT); INSERT INTO shelters VALUES ('Library');");
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  ASSERT_EQ(ok(open("s", (dir / "other.db").string())), nullptr);
  EXPECT_EQ(ok(query("s", "SELECT name FROM shelters")), (Json{{{"name", "Library"}}}));
}

TEST_F(SqliteSearch, ParametersBindByJsonType) {
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  // typeof(?1) tells which storage class was bound, and v what it reads back as. The largest
  // unsigned 64-bit value has all bits set, which is -1 as a signed integer. 1e2 and 3.0 stay real
  // although they are whole numbers. Arrays and objects are bound as compact JSON text with sorted
  // keys, so z, a becomes a, z.
  struct Case {
    Json param;
    std::string type;
    Json value;
  } cases[] = {
      {nullptr, "null", nullptr},
      {true, "integer", 1},
      {false, "integer", 0},
      {42, "integer", 42},
      {-7, "integer", -7},
      {std::uint64_t{18446744073709551615u}, "integer", -1},  // keeps its 64 bits
      {2.5, "real", 2.5},
      {Json::parse("1e2"), "real", 100.0},
      {Json::parse("3.0"), "real", 3.0},
      {"text", "text", "text"},
      {Json::array({"a", "b"}), "text", R"(["a","b"])"},
      {Json{{"z", 1}, {"a", {true, nullptr}}}, "text", R"({"a":[true,null],"z":1})"},
  };
  for (const auto& c : cases) {
    // The outer array keeps an array parameter in one piece: ["a","b"] is sent as [["a","b"]] and
    // binds to ?1 alone.
    auto rows = ok(query("s", "SELECT typeof(?1) AS t, ?1 AS v", Json::array({c.param})));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["t"], c.type) << c.param.dump();
    EXPECT_EQ(rows[0]["v"], c.value) << c.param.dump();
  }
}

TEST_F(SqliteSearch, RowConversion) {
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  // A row is an object, so of two columns with the same name the later one wins.
  EXPECT_EQ(ok(query("s", "SELECT 1 AS a, 'two' AS a")), (Json{{{"a", "two"}}}));
  // JSON has no infinity, hence null. An empty blob stays an empty array, distinct from NULL. The
  // invalid byte ff becomes U+FFFD, and the expected literal is split because B would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(ok(query("s", "SELECT 9e999 AS inf, -9e999 AS neg, x'' AS empty, CAST(x'41ff42' AS TEXT) AS bad")),
            (Json{{{"inf", nullptr},
                   {"neg", nullptr},
                   {"empty", Json::array()},
                   {"bad",
                    "A\xEF\xBF\xBD"
                    "B"}}}));
  // This would lose its last digits if integers passed through a double.
  EXPECT_EQ(ok(query("s", "SELECT 9223372036854775807 AS big")), (Json{{{"big", INT64_MAX}}}));
}

TEST_F(SqliteSearch, StatementErrors) {
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  // Both too few and too many parameters are refused; none is silently bound as NULL or dropped.
  EXPECT_EQ(err(query("s", "SELECT ?1, ?2")), "Wrong number of parameters passed to query. Got 0, needed 2");
  EXPECT_EQ(err(query("s", "SELECT 1", {1})), "Wrong number of parameters passed to query. Got 1, needed 0");
  EXPECT_EQ(err(query("s", "SELEC 1")), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  // Errors found while preparing carry the SQL and an offset into it: "SELECT " is 7 characters,
  // so nope starts at 7.
  EXPECT_EQ(err(query("s", "SELECT nope FROM shelters")),
            "no such column: nope in SELECT nope FROM shelters at offset 7");
  EXPECT_EQ(err(query("s", "SELECT * FROM streets WHERE streets MATCH '\"unterminated'")),
            "unterminated string");  // fails while stepping
  // Only the first statement runs. The DELETE would fail on this read-only connection, so a clean
  // answer shows the rest was ignored.
  EXPECT_EQ(ok(query("s", "SELECT 1 AS one; DELETE FROM shelters; SELECT 2")), (Json{{{"one", 1}}}));
  EXPECT_TRUE(err(call(*app, "sqlite_search_query", {{"dbName", "s"}, {"sql", "SELECT 1"}}))
                  .starts_with("invalid args `params` for command `sqlite_search_query`"));
  EXPECT_EQ(err(call(*app, "sqlite_search_query", {{"dbName", "s"}, {"sql", "SELECT 1"}, {"params", "x"}})),
            "invalid args `params` for command `sqlite_search_query`: invalid type: string \"x\", expected a sequence");
}

// The files are downloaded and the SQL comes from the interface: the connection can read its
// own database and nothing else, and cannot write.
TEST_F(SqliteSearch, ConnectionsCannotWriteOrReachOtherFiles) {
  // Taken before the open, so that the comparison at the end covers whatever the connection did to
  // the file.
  const std::string before = read_file(dir / "streets.db");
  ASSERT_EQ(ok(open("s", (dir / "streets.db").string())), nullptr);
  EXPECT_EQ(err(query("s", "INSERT INTO shelters (name) VALUES ('x')")), "attempt to write a readonly database");
  EXPECT_EQ(err(query("s", "ATTACH ?1 AS other", {(dir / "streets.db").string()})), "not authorized");
  // VACUUM INTO writes a new file and leaves its source alone, so opening the source read-only
  // would not stop it.
  EXPECT_EQ(err(query("s", "VACUUM INTO ?1", {(dir / "copy.db").string()})), "authorization denied");
  EXPECT_FALSE(fs::exists(dir / "copy.db"));
  EXPECT_FALSE(query("s", "SELECT load_extension('x')").has_value());
  EXPECT_EQ(read_file(dir / "streets.db"), before);
}

TEST_F(SqliteSearch, PathIsNotReadAsAUri) {
  const fs::path previous = fs::current_path();
  // Only a relative name can begin with "file:", so the working directory has to be the one
  // holding the file. Taken as a URI, mode=memory would open an empty database without table t.
  fs::current_path(dir.path());
  make_db(dir / "file:s.db?mode=memory", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('on disk');");
  auto opened = open("u", "file:s.db?mode=memory");
  // The working directory belongs to the whole process, so it is restored before anything is
  // checked.
  fs::current_path(previous);
  EXPECT_EQ(ok(opened), nullptr);
  EXPECT_EQ(ok(query("u", "SELECT v FROM t")), (Json{{{"v", "on disk"}}}));
}

TEST(SqliteSearchInvoke, CommandsAreSynchronousInTheProgram) {
  TempDir home;
  make_db(home / "s.db", "CREATE TABLE t (v); INSERT INTO t VALUES (x'010203');");
  // All three commands go to one run, and the query finds the name only if the open before it has
  // finished.
  auto run = run_invoke(
      home.path(),
      {invocation("sqlite_search_open", {{"dbName", "s"}, {"localPath", (home / "s.db").string()}}),
       invocation("sqlite_search_query", {{"dbName", "s"}, {"sql", "SELECT v FROM t"}, {"params", Json::array()}}),
       invocation("sqlite_search_is_open", {{"dbName", "s"}})});
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 3u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[1], (Json{{"ok", {{{"v", {1, 2, 3}}}}}}));
  EXPECT_EQ(answers[2], (Json{{"ok", true}}));
}

}  // namespace
}  // namespace tovra::test
