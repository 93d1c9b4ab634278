// unzip_db and ensure_db_from_zip with zips built in the test and real SQLite files.
#include <archive.h>
#include <archive_entry.h>

#include "downloads/downloads.h"
#include "fixture.h"
#include "framework/sqlite.h"
#include "zip_builder.h"

namespace tovra::test {
namespace {

// A real SQLite database of a few pages, as bytes.
std::string make_database(const fs::path& scratch, int rows = 200) {
  fs::path path = scratch / "made.db";
  // Tests call this several times with the same scratch folder, and CREATE TABLE would fail on a
  // file left by the previous call.
  fs::remove(path);
  {
    // The inner scope drops the connection before the file is read back as bytes.
    auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->exec("CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT);"));
    EXPECT_TRUE(db->exec("CREATE INDEX places_name ON places(name);"));
    // The recursion stops at i = rows, so 5 gives places 1 to 5; even 0 gives one row, because the
    // seed row is unconditional. The random blob makes two databases differ even with equal row
    // counts, so comparing bytes tells them apart.
    EXPECT_TRUE(
        db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                             "INSERT INTO places(name) SELECT 'place ' || i || hex(randomblob(40)) FROM n;",
                             rows)));
  }
  return read_file(path);
}

// A zip written by libarchive, an independent writer, with ZIP64 records forced.
std::string libarchive_zip64(const std::string& name, const std::string& data) {
  // libarchive writes into this fixed buffer and cannot grow it. The extra 1 MiB leaves room for
  // headers, the directory and padding.
  std::vector<char> buffer(data.size() + (1 << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Options address the zip format by name, so they come after the format is chosen and before the
  // archive is opened.
  archive_write_set_option(a, "zip", "zip64", "1");
  archive_write_set_option(a, "zip", "compression", "deflate");
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  // The text entry goes first, so the database is found only by passing over another entry.
  for (const auto& [n, d] : std::vector<std::pair<std::string, std::string>>{{"notes.txt", "hello"}, {name, data}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, n.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(d.size()));
    archive_write_header(a, e);
    archive_write_data(a, d.data(), d.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory and flushes what is pending, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// db_ holds bytes, not a path, so a test can call make_database on scratch_ again, overwriting
// made.db, without losing the expected content.
class ZippedDb : public DownloadsTest {
 protected:
  void SetUp() override {
    DownloadsTest::SetUp();
    db_ = make_database(scratch_.path());
  }
  TempDir scratch_;
  std::string db_;
};

// Every case runs through the same zip path and destination. A success must replace the old
// destination with exactly db_, and a failure must leave it as it was; both must leave no
// temporary file behind.
TEST_F(ZippedDb, UnzipChoosesTheFirstDbEntryAndChecksIt) {
  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // empty: success, the destination then holds the database
  };
  // Has 5 rows instead of 200, so extracting the wrong entry shows up in the byte comparison.
  std::string other = make_database(scratch_.path(), 5);
  // Error texts are compared whole, so a change of wording fails here. In the two-database case
  // b.db comes first in the file, but order {1, 0} lists a.db first, so db_ is expected. The
  // encrypted and unsupported cases put a good database second: an unreadable entry ahead of it
  // must end the search with an error instead of being skipped. The CRC is checked for both
  // deflated and stored data, since the two are read differently.
  std::vector<Case> cases = {
      {"only a readme", ZipBuilder().add({"README.txt", "read me"}).build(), "no .db entry found in zip"},
      {"stored readme then deflated db in a folder",
       ZipBuilder().add({.name = "README.txt", .data = "hi", .method = 0}).add({"data/streets.db", db_}).build(), ""},
      {"stored db", ZipBuilder().add({.name = "streets.db", .data = db_, .method = 0}).build(), ""},
      {"two dbs: central-directory order decides",
       ZipBuilder().add({"b.db", other}).add({"a.db", db_}).central_order({1, 0}).build(), ""},
      {"upper-case extension is not a db", ZipBuilder().add({"streets.DB", db_}).build(), "no .db entry found in zip"},
      {"encrypted entry first",
       ZipBuilder().add({.name = "secret.txt", .data = "x", .encrypted = true}).add({"streets.db", db_}).build(),
       "Failed to read zip entry: unsupported Zip archive: Password required to decrypt file"},
      {"unsupported method first",
       ZipBuilder().add({.name = "a.bz2", .data = "x", .method = 12}).add({"streets.db", db_}).build(),
       "Failed to read zip entry: unsupported Zip archive: Compression method not supported"},
      {"empty file", "", "Failed to read zip: invalid Zip archive: Invalid zip header"},
      {"not a zip", std::string(4096, 'z'),
       "Failed to read zip: invalid Zip archive: Could not find central directory end"},
      {"multi-disk", ZipBuilder().add({"streets.db", db_}).multi_disk().build(),
       "Failed to read zip: unsupported Zip archive: Support for multi-disk files is not implemented"},
      {"wrong crc", ZipBuilder().add({.name = "streets.db", .data = db_, .bad_crc = true}).build(),
       "Failed to extract: Invalid checksum"},
      {"wrong crc on a stored entry",
       ZipBuilder().add({.name = "streets.db", .data = db_, .method = 0, .bad_crc = true}).build(),
       "Failed to extract: Invalid checksum"},
      {"zip64 records",
       ZipBuilder()
           .add({.name = "x.txt", .data = "x", .zip64 = true})
           .add({.name = "streets.db", .data = db_, .zip64 = true})
           .zip64_end()
           .build(),
       ""},
      {"zip64 by libarchive", libarchive_zip64("search/streets.db", db_), ""},
      {"bytes before and after the archive",
       "#!/bin/sh prefix\n" + ZipBuilder().add({"streets.db", db_}).build() + "trailing", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path dest = data_dir() / "search-db/streets.db";
    // Written anew for each case, because a successful one has replaced it with the database.
    write_file(dest, "PREVIOUS");
    write_file(data_dir() / "downloads/in.zip", tc.zip);
    auto answer =
        call("unzip_db", {{"zipRelativePath", "downloads/in.zip"}, {"destRelativePath", "search-db/streets.db"}});
    if (tc.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Json(dest.string()));
      EXPECT_EQ(read_file(dest), db_);
      EXPECT_TRUE(downloads::passes_integrity_check(dest));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), tc.error);
      EXPECT_EQ(read_file(dest), "PREVIOUS");
    }
    EXPECT_TRUE(temp_files_in(data_dir()).empty());
    EXPECT_TRUE(fs::exists(data_dir() / "downloads/in.zip")) << "unzip_db never removes the zip";
  }
}

TEST_F(ZippedDb, UnzipErrorsOfTheFilesystem) {
  auto missing = call("unzip_db", {{"zipRelativePath", "nope.zip"}, {"destRelativePath", "search-db/new/x.db"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open zip: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(data_dir() / "search-db/new")) << "the destination's folder comes first";

  // The temporary file has a fresh name of its own: whatever lies at the fixed name of earlier
  // versions ("streets.db.part") neither blocks the extraction nor is touched by it.
  write_file(data_dir() / "in.zip", ZipBuilder().add({"streets.db", db_}).build());
  for (auto [dest, temp] : std::vector<std::pair<std::string, std::string>>{
           {"streets.sqlite", "streets.db.part"}, {"streets", "streets.db.part"}, {".streets", ".streets.db.part"}}) {
    SCOPED_TRACE(dest);
    // A folder with something in it cannot be opened as a file, replaced by renaming a file onto
    // it, or deleted by a plain remove. Any use of the fixed name would therefore fail or leave a
    // visible trace.
    fs::create_directories(data_dir() / "t" / temp / "inside");
    EXPECT_EQ(call("unzip_db", {{"zipRelativePath", "in.zip"}, {"destRelativePath", "t/" + dest}}),
              Json((data_dir() / "t" / dest).string()));
    EXPECT_EQ(read_file(data_dir() / "t" / dest), db_);
    EXPECT_TRUE(fs::is_directory(data_dir() / "t" / temp / "inside"));
  }

  // One path climbs out of the data folder, one is absolute and one is empty. in.zip is present
  // and good, so the destination is the only reason to refuse; just the start of the message is
  // compared.
  for (std::string bad : {"../x.db", "/tmp/x.db", ""}) {
    auto refused = call("unzip_db", {{"zipRelativePath", "in.zip"}, {"destRelativePath", bad}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Invalid path: "));
  }
}

// Adds a local HTTP server whose answer depends on the requested path: a good archive, an archive
// without a database, or 404 for anything else.
class EnsureDb : public ZippedDb {
 protected:
  void SetUp() override {
    ZippedDb::SetUp();
    // Built before the server is created, because the handler reads zip_ when a request arrives.
    zip_ = ZipBuilder().add({"README.txt", "x"}).add({"streets.db", db_}).build();
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpConnection& c) {
      if (r.target == "/streets.zip")
        c.respond(200, zip_);
      else if (r.target == "/nodb.zip")
        c.respond(200, ZipBuilder().add({"README.txt", "x"}).build());
      else
        c.respond(404, "missing");
    });
  }
  // Only the URL varies. The zip and destination paths are the same in each call, so consecutive
  // calls in one test see what the previous one left on disk.
  Result<Json> ensure(const std::string& path) {
    return call("ensure_db_from_zip", {{"url", server_->url(path)},
                                       {"zipRelativePath", "search-db/streets.zip"},
                                       {"destRelativePath", "search-db/streets.db"}});
  }
  fs::path dest() const { return data_dir() / "search-db/streets.db"; }
  fs::path zip_path() const { return data_dir() / "search-db/streets.zip"; }
  std::string zip_;
  // Members are destroyed in reverse order, so declaring this after zip_ means the server goes
  // while the string its handler reads still exists.
  std::unique_ptr<HttpServer> server_;
};

// The copy on disk is valid but has 3 rows, unlike the served one. That no request arrived and the
// marker bytes at the zip path survived shows that validity alone decides, not a comparison with
// the server.
TEST_F(EnsureDb, AGoodCopyIsUsedAsItIs) {
  write_file(dest(), make_database(scratch_.path(), 3));
  write_file(zip_path(), "untouched");
  EXPECT_EQ(ensure("/streets.zip"), Json(dest().string()));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(read_file(zip_path()), "untouched");
}

TEST_F(EnsureDb, ADamagedCopyIsReplaced) {
  std::string damaged = make_database(scratch_.path(), 400);
  // The loop below writes up to index 8191, so the file must be longer than two 4096-byte pages.
  ASSERT_GT(damaged.size(), 8192u);
  // Overwrite the second page (the first table's root) with noise: a real database, damaged.
  for (size_t i = 4096; i < 8192; ++i) damaged[i] = static_cast<char>(i * 7);
  // The first page stays intact in the damaged file, so its header still looks like SQLite and
  // only a deeper check finds the fault. "absent" is recognised by its name; its empty content is
  // not written. Each round first spoils or removes the good database that the round before
  // installed.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"arbitrary bytes", "this is not a database"}, {"damaged page", damaged}, {"absent", ""}}) {
    SCOPED_TRACE(name);
    if (name != "absent")
      write_file(dest(), content);
    else
      fs::remove(dest());
    EXPECT_EQ(ensure("/streets.zip"), Json(dest().string()));
    EXPECT_EQ(read_file(dest()), db_);
    EXPECT_FALSE(fs::exists(zip_path())) << "the zip is removed after a good extraction";
  }
}

TEST_F(EnsureDb, FailuresKeepWhatTheyReached) {
  // These bytes serve both halves of the test: they survive the 404, so the second call again
  // finds no usable copy and has to download.
  write_file(dest(), "garbage");
  auto not_found = ensure("/missing.zip");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "HTTP 404");
  EXPECT_EQ(read_file(dest()), "garbage") << "a damaged copy stays until a new one replaces it";

  auto no_db = ensure("/nodb.zip");
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error(), "no .db entry found in zip");
  EXPECT_TRUE(fs::exists(zip_path())) << "the zip stays for a look";
}

TEST_F(EnsureDb, ConcurrentCallsForOneDatabaseDownloadOnce) {
  std::vector<std::future<Result<Json>>> calls;
  // launch::async forces a separate thread for each call; the default policy could run them one
  // after another inside get().
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return ensure("/streets.zip"); }));
  // Waiting for all four comes first, because the request count is final only when no call is
  // still running.
  for (auto& c : calls) EXPECT_EQ(c.get(), Json(dest().string()));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(read_file(dest()), db_);
}

}  // namespace
}  // namespace tovra::test
