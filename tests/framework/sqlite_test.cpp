/*
 * Exercises the SQLite wrapper against real files in a temporary folder: text with embedded NULs,
 * error texts, waiting for locks, and the features of the linked library. Connections are opened
 * first and statements are prepared on them; each call returns a result that is checked before its
 * value is used.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/sqlite.h"
#include "support/temp_dir.h"

using tovra::sqlite::Connection;
using tovra::sqlite::Statement;

namespace {
// NOMUTEX turns off SQLite's own locking per connection, so two threads must not use one
// connection at the same time.
constexpr int kRw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
}

TEST(Sqlite, TextIsBoundWithItsLength) {
  tovra::test::TempDir dir;
  auto db = Connection::open(dir / "t.db", kRw);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t(id TEXT PRIMARY KEY)"));
  // Cut at the NUL, all three ids would be "a" and the second insert would break the primary key.
  // The explicit length 3 is needed because a std::string built from the bare literal would stop
  // at the NUL too.
  for (std::string id : {std::string("a\0b", 3), std::string("a\0c", 3), std::string("a")}) {
    auto st = Statement::prepare(*db, "INSERT INTO t(id) VALUES (?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, id));
    ASSERT_TRUE(st->run()) << "ids holding NUL must not collide";
  }
  auto q = Statement::prepare(*db, "SELECT id FROM t WHERE id = ?1");
  ASSERT_TRUE(q->bind_text(1, std::string("a\0c", 3)));
  // The star reads whether a row came back; without it the check would pass on an empty result.
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_text(0), std::string("a\0c", 3));
}

TEST(Sqlite, OpenFailuresAndNonDatabasesGiveSqliteTexts) {
  tovra::test::TempDir dir;
  auto missing = Connection::open(dir / "no" / "such" / "dir" / "x.db", kRw);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("unable to open database file"), std::string::npos) << missing.error();

  // As a C string this path would end at the NUL and name the file "a".
  auto nul = Connection::open(std::string("a\0b", 3), kRw);
  EXPECT_FALSE(nul);

  tovra::test::write_file(dir / "junk.db", std::string(4096, 'x'));
  auto junk = Connection::open(dir / "junk.db", kRw);
  ASSERT_TRUE(junk);
  auto pragma = junk->exec("PRAGMA journal_mode=WAL;");
  ASSERT_FALSE(pragma);
  EXPECT_EQ(pragma.error(), "file is not a database");

  // Read-only connections refuse writes.
  ASSERT_TRUE(Connection::open(dir / "ro.db", kRw)->exec("CREATE TABLE t(x)"));
  auto ro = Connection::open(dir / "ro.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(ro);
  auto write = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST(Sqlite, WaitsForALockHeldByAnotherConnection) {
  tovra::test::TempDir dir;
  auto a = Connection::open(dir / "busy.db", kRw);
  // BEGIN IMMEDIATE takes the write lock at once, and the open transaction keeps it until the
  // other thread commits.
  ASSERT_TRUE(a->exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(a->exec("COMMIT"));
  });
  auto b = Connection::open(dir / "busy.db", kRw);
  auto r = b->exec("INSERT INTO t VALUES (2)");
  release.join();
  EXPECT_TRUE(r) << "the second writer waits instead of failing with 'database is locked'";
  auto count = Statement::prepare(*b, "SELECT count(*) FROM t");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int64(0), 2);
}

TEST(Sqlite, HasFts5AndARecentVersion) {
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this is 3.46.0.
  EXPECT_GE(sqlite3_libversion_number(), 3046000);
  tovra::test::TempDir dir;
  auto db = Connection::open(dir / "f.db", kRw);
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE f USING fts5(name); INSERT INTO f VALUES ('main street');"));
  auto q = Statement::prepare(*db, "SELECT count(*) FROM f WHERE f MATCH 'mai*'");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_int64(0), 1);
}
