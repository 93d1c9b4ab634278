// What the search commands refuse instead of answering wrongly or running out of memory.
#include <gtest/gtest.h>

#include "framework/sqlite.h"
#include "routing/command_harness.h"
#include "sqlite_search/search_db.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

class SearchLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    app = main::assemble(main::default_settings());
    auto db = sqlite::Connection::open(dir / "s.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT);"));
  }
  void TearDown() override { app->runtime().shutdown(); }
  Result<Json> query(const std::string& sql) {
    return call(*app, "sqlite_search_query", {{"dbName", "s"}, {"sql", sql}, {"params", Json::array()}});
  }
  ScopedDataHome home;
  TempDir dir;
  std::shared_ptr<App> app;
};

TEST_F(SearchLimits, AnEmptyPathIsRefusedNotOpenedAsATemporaryDatabase) {
  EXPECT_EQ(err(call(*app, "sqlite_search_open", {{"dbName", "s"}, {"localPath", ""}})),
            "open s @ : no database path given");
  EXPECT_EQ(ok(call(*app, "sqlite_search_is_open", {{"dbName", "s"}})), false);
}

TEST_F(SearchLimits, AnAnswerBeyondTheCapFailsBeforeItIsBuilt) {
  ASSERT_EQ(ok(call(*app, "sqlite_search_open", {{"dbName", "s"}, {"localPath", (dir / "s.db").string()}})), nullptr);
  std::string too_large = "query answer too large: more than 256 MiB of JSON; ask for fewer rows or columns";
  // One value, and many rows that only together pass the cap.
  EXPECT_EQ(err(query("SELECT zeroblob(70000000) AS b")), too_large);
  EXPECT_EQ(err(query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                      "SELECT i, printf('%.1000000c', 'x') AS text FROM n")),
            too_large);
  // Below the cap the answer is whole, and the connection goes on serving.
  auto blob = ok(query("SELECT zeroblob(1000000) AS b"));
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(blob[0]["b"].size(), 1000000u);
  EXPECT_EQ(ok(query("SELECT length(printf('%.1000000c', 'x')) AS n")), (Json{{{"n", 1000000}}}));
}

}  // namespace
}  // namespace tovra::test
