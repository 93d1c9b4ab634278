/*
 * Writes a list of addresses into a new SQLite file, inside one transaction, so that tests can
 * load it through the ordinary commands. The bind indexes 1 to 6 follow the column order of the
 * table. A failed assertion ends this helper, not the test that called it.
 */
#pragma once
// Builds real address databases for the tests.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/sqlite.h"

namespace tovra::test {

struct Address {
  std::string address, city, state, zipcode;
  double lat = 0, lon = 0;
};

// zipcode_type is pasted into the table definition. With "INTEGER", SQLite stores "12345" as a
// number, which gives a row whose postal code is not text.
inline void make_address_db(const std::filesystem::path& path, const std::vector<Address>& rows,
                            const std::string& zipcode_type = "TEXT") {
  std::filesystem::create_directories(path.parent_path());
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE addresses (address TEXT, city TEXT, state TEXT, zipcode " + zipcode_type +
                       ", lat REAL, lon REAL)"));
  ASSERT_TRUE(db->exec("BEGIN"));
  auto stmt = sqlite::Statement::prepare(*db, "INSERT INTO addresses VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(stmt.has_value()) << stmt.error();
  for (const auto& r : rows) {
    ASSERT_TRUE(stmt->bind_text(1, r.address));
    ASSERT_TRUE(stmt->bind_text(2, r.city));
    ASSERT_TRUE(stmt->bind_text(3, r.state));
    ASSERT_TRUE(stmt->bind_text(4, r.zipcode));
    ASSERT_TRUE(stmt->bind_double(5, r.lat));
    ASSERT_TRUE(stmt->bind_double(6, r.lon));
    ASSERT_TRUE(stmt->run());
    // A statement that has run must be reset before it takes new values.
    stmt->reset();
  }
  *stmt = sqlite::Statement();
  ASSERT_TRUE(db->exec("COMMIT"));
}

}  // namespace tovra::test
