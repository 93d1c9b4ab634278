// Files are only ever replaced whole: temporary names of their own, damaged archives refused
// before they reach the disk, a database replaced only when SQLite found it damaged.
#include <sys/statvfs.h>

#include <future>

#include "downloads/downloads.h"
#include "fixture.h"
#include "framework/sqlite.h"
#include "zip_builder.h"

namespace tovra::test {
namespace {

// Builds a one-table SQLite file and returns its exact bytes, which the tests later compare with
// what a command left on disk. The removal comes first because CREATE TABLE would fail on a table
// left by an earlier call. The random text in each row makes any two databases differ beyond their
// marker, so a mix-up of files shows in a plain byte comparison.
std::string make_db(const fs::path& path, const std::string& marker, int rows) {
  fs::remove(path);
  fs::create_directories(path.parent_path());
  {
    // The connection lives in its own block so that it is gone before the file is read back;
    // reading earlier could catch a file SQLite still holds open.
    auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->exec("CREATE TABLE t(v TEXT);"));
    // The recursive part adds i+1 while i is below `rows`: with 5 it yields 1 to 5 and stops. The
    // first row comes unasked, so 0 or less still inserts one. `marker` is pasted between SQL
    // quotes and must contain none itself.
    EXPECT_TRUE(
        db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                             "INSERT INTO t SELECT '{}' || hex(randomblob(64)) FROM n;",
                             rows, marker)));
  }
  return read_file(path);
}

// Source databases are built in `scratch_`, apart from the data directory the commands work on, so
// the searches for leftover temporary files there see only what the commands made.
class Durability : public DownloadsTest {
 protected:
  Result<Json> unzip(const std::string& zip, const std::string& dest) {
    return call("unzip_db", {{"zipRelativePath", zip}, {"destRelativePath", dest}});
  }
  TempDir scratch_;
};

// Both destinations have the stem `x`, so a temporary name built from the stem alone would be
// shared by the two extractions. In the first round the destinations are new; in the later ones
// existing files are replaced.
TEST_F(Durability, UnzipsToDestinationsSharingAStemNeverMixTheirFiles) {
  std::string a = make_db(scratch_.path() / "a.db", "A", 4000);
  std::string b = make_db(scratch_.path() / "b.db", "B", 4000);
  write_file(data_dir() / "s/a.zip", ZipBuilder().add({"a.db", a}).build());
  write_file(data_dir() / "s/b.zip", ZipBuilder().add({"b.db", b}).build());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The async policy forces a thread for each call; a deferred task would run only at get(), one
    // after the other, and nothing would compete. The lambdas capture locals by reference, which
    // holds even when an ASSERT returns early, because the destructor of such a future waits for
    // its task.
    auto first = std::async(std::launch::async, [&] { return unzip("s/a.zip", "s/x.db"); });
    auto second = std::async(std::launch::async, [&] { return unzip("s/b.zip", "s/x.sqlite"); });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files on failure, each with
    // over 500,000 characters of row text (4000 rows of 128 hex digits).
    EXPECT_TRUE(read_file(data_dir() / "s/x.db") == a) << "x.db holds another archive's bytes";
    EXPECT_TRUE(read_file(data_dir() / "s/x.sqlite") == b) << "x.sqlite holds another archive's bytes";
  }
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

// The input has the very name that appending `.part` to the destination gives. An extraction that
// used that simple scheme would overwrite its own source while reading it.
TEST_F(Durability, AZipNamedLikeATemporaryFileIsLeftAlone) {
  std::string db = make_db(scratch_.path() / "a.db", "A", 50);
  std::string zip = ZipBuilder().add({"a.db", db}).build();
  write_file(data_dir() / "s/x.db.part", zip);
  EXPECT_EQ(unzip("s/x.db.part", "s/x.db"), Json((data_dir() / "s/x.db").string()));
  EXPECT_EQ(read_file(data_dir() / "s/x.db"), db);
  EXPECT_EQ(read_file(data_dir() / "s/x.db.part"), zip) << "the zip must stay as it was";
}

// A temporary name of the form `.name.Ab12Cd.part` is 13 bytes longer than the name, so 255 bytes
// would become 268 and exceed the limit of common file systems. The name inside it therefore has
// to be shortened, and with two-byte letters the cut can fall in the middle of a character.
TEST_F(Durability, NamesUpToTheFileSystemLimitCanBeDownloadedAndWritten) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "body"); });
  // 255 bytes: the longest name; 254 bytes of two-byte letters cut inside none of them.
  std::string ascii(255, 'n');
  std::string letters;
  while (letters.size() < 254) letters += "\xC3\xA9";
  for (const auto& name : {ascii, letters}) {
    SCOPED_TRACE(name.size());
    auto downloaded = call("download_to_file", {{"url", server.url("/f")}, {"relativePath", "map-tiles/" + name}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(read_file(data_dir() / "map-tiles" / name), "body");
    ASSERT_TRUE(call("write_data_file", {{"relativePath", "poi-data/" + name}, {"data", {1, 2}}}));
    EXPECT_EQ(read_file(data_dir() / "poi-data" / name), std::string("\x01\x02", 2));
  }
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
}

// Renaming a finished file onto the link's path would replace the link itself and leave the linked
// file old. The write has to go to the file the link points to.
TEST_F(Durability, WriteDataFileStillFollowsALinkTheUserPutInPlace) {
  write_file(scratch_.path() / "big-disk/style.json", "old");
  fs::create_directories(data_dir() / "offline-styles");
  fs::create_symlink(scratch_.path() / "big-disk/style.json", data_dir() / "offline-styles/style.json");
  // The bytes 110, 101, 119 are the text "new".
  ASSERT_TRUE(call("write_data_file", {{"relativePath", "offline-styles/style.json"}, {"data", {110, 101, 119}}}));
  // is_symlink looks at the entry itself without following it, so this fails if a regular file has
  // taken the link's place.
  EXPECT_TRUE(fs::is_symlink(data_dir() / "offline-styles/style.json"));
  EXPECT_EQ(read_file(scratch_.path() / "big-disk/style.json"), "new");
}

TEST_F(Durability, StaleTemporaryFilesGoBeforeANewTransferAndNothingElse) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "fresh"); });
  fs::path folder = data_dir() / "map-tiles";
  std::vector<std::string> stale{".f.bin.Ab12Cd.part", ".f.bin.zzzzzz.part"};
  // (Another target's stale file would be fair game for the start-up sweep running beside.)
  std::vector<std::string> kept{".f.bin.part", "f.bin.Ab12Cd.part", ".f.bin.Ab12C.part", "notes.txt"};
  for (const auto& name : stale) write_file(folder / name, std::string(1000, 's'));
  for (const auto& name : kept) write_file(folder / name, "keep");
  ASSERT_TRUE(call("download_to_file", {{"url", server.url("/f")}, {"relativePath", "map-tiles/f.bin"}}));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(folder / name), "keep") << name;

  // write_data_file and unzip_db clear their own targets' leftovers the same way.
  write_file(folder / ".w.json.Ab12Cd.part", "stale");
  ASSERT_TRUE(call("write_data_file", {{"relativePath", "map-tiles/w.json"}, {"data", {1}}}));
  EXPECT_FALSE(fs::exists(folder / ".w.json.Ab12Cd.part"));
  write_file(folder / ".x.db.Ab12Cd.part", "stale");
  write_file(folder / "in.zip", ZipBuilder().add({"x.db", make_db(scratch_.path() / "x.db", "X", 5)}).build());
  ASSERT_TRUE(unzip("map-tiles/in.zip", "map-tiles/x.db"));
  EXPECT_FALSE(fs::exists(folder / ".x.db.Ab12Cd.part"));
}

// SetUp has already run the set-up step once, before these files existed, so it is called again
// below to give the sweep something to find.
TEST_F(Durability, TheSetUpStepRemovesStaleTemporaryFilesOfOurOwnNaming) {
  std::vector<fs::path> stale{data_dir() / "map-tiles/.big.pmtiles.Q1w2E3.part",
                              data_dir() / "search-db/deep/.streets.db.a1B2c3.part",
                              data_dir() / "search-db/streets.db.part"};  // an earlier version's
  std::vector<fs::path> kept{data_dir() / "map-tiles/big.pmtiles", data_dir() / "map-tiles/notes.part",
                             data_dir() / "map-tiles/.hidden", data_dir() / "search-db/streets.db"};
  // The length 16 is passed explicitly because the SQLite header includes the closing zero byte,
  // which the constructor without a length would drop.
  for (const auto& p : stale) write_file(p, std::string("SQLite format 3\0", 16) + "stale");
  for (const auto& p : kept) write_file(p, "keep");
  // Its name has the same shape as the stale `streets.db.part`, but its bytes do not begin with
  // the SQLite header and no `download.db` lies beside it. The name alone must not condemn it.
  kept.push_back(data_dir() / "search-db/download.db.part");  // a zip the user named so
  write_file(kept.back(), "keep");
  main::setup_data_directory(*app_);
  // The sweep runs in the background and may still be busy when the set-up call returns, so the
  // test polls until the stale files are gone. On a timeout the checks below name the files that
  // remain.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto any_left = [&] {
    for (const auto& p : stale)
      if (fs::exists(p)) return true;
    return false;
  };
  while (any_left() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "keep") << p;
}

// Zips that lie about themselves are damaged archives: nothing of them reaches the destination.
TEST_F(Durability, DamagedEntriesAreRefusedBeforeTheyReachTheDestination) {
  std::string db = make_db(scratch_.path() / "a.db", "A", 200);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(data_dir().c_str(), &vfs), 0);
  // Blocks available to ordinary users times the block size, plus 1 TiB (1 shifted left by 40), so
  // space freed while the test runs cannot make the entry fit. The cast keeps the product in 64
  // bits.
  std::uint64_t beyond_free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize + (1ull << 40);
  struct Case {
    std::string name;
    std::string zip;
    std::string error;
  };
  // The two offset cases need Zip64 fields, as their values exceed 32 bits. Read as a signed
  // number, 0xFFFFFFFFFFFFFFF0 is -16, while 0x7FFFFFFFFFFFFFF0 lies 15 below the largest signed
  // value, so adding a header length would overflow. Both must end in the same refusal.
  std::vector<Case> cases = {
      {"inflates past its declared size", ZipBuilder().add({.name = "a.db", .data = db, .declared_size = 100}).build(),
       "Failed to extract: invalid Zip archive: entry is larger than its declared size"},
      {"stored entry longer than declared",
       ZipBuilder().add({.name = "a.db", .data = db, .method = 0, .declared_size = 100}).build(),
       "Failed to extract: invalid Zip archive: entry is larger than its declared size"},
      {"deflate stream without its end marker, checksum right",
       ZipBuilder().add({.name = "a.db", .data = db, .no_end_marker = true}).build(),
       "Failed to extract: invalid Zip archive: deflate stream ends without its end marker"},
      {"local header offset beyond any file",
       ZipBuilder()
           .add({.name = "a.db", .data = db, .zip64 = true, .declared_offset = 0xFFFFFFFFFFFFFFF0ull})
           .zip64_end()
           .build(),
       "Failed to read zip entry: invalid Zip archive: Invalid local file header"},
      {"local header offset just past the end",
       ZipBuilder()
           .add({.name = "a.db", .data = db, .zip64 = true, .declared_offset = 0x7FFFFFFFFFFFFFF0ull})
           .zip64_end()
           .build(),
       "Failed to read zip entry: invalid Zip archive: Invalid local file header"},
  };
  // An empty `error` tells the loop to compare only the start of the message, because the rest
  // depends on the disk of the machine.
  cases.push_back(
      {"larger than the free space",
       ZipBuilder().add({.name = "a.db", .data = db, .zip64 = true, .declared_size = beyond_free}).zip64_end().build(),
       ""});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Written anew for each case, so that every archive is tried against an intact previous file
    // and one failure cannot spoil the next case.
    write_file(data_dir() / "s/previous.db", "PREVIOUS");
    write_file(data_dir() / "s/in.zip", tc.zip);
    auto answer = unzip("s/in.zip", "s/previous.db");
    ASSERT_FALSE(answer);
    if (tc.error.empty()) {
      EXPECT_TRUE(answer.error().starts_with("Failed to extract: not enough free space: the database needs "))
          << answer.error();
    } else {
      EXPECT_EQ(answer.error(), tc.error);
    }
    EXPECT_EQ(read_file(data_dir() / "s/previous.db"), "PREVIOUS");
    EXPECT_TRUE(temp_files_in(data_dir()).empty());
  }
}

TEST_F(Durability, AZip64LocatorPointingBeyondTheFileFallsBackToTheRecordBeforeIt) {
  std::string db = make_db(scratch_.path() / "a.db", "A", 20);
  std::string zip = ZipBuilder().add({.name = "a.db", .data = db, .zip64 = true}).zip64_end().build();
  // The locator (20 bytes before the 22-byte end record) carries the record's offset at +8.
  size_t locator = zip.size() - 22 - 20;
  // Checks the locator's signature before patching, so a changed archive layout stops the test
  // here instead of letting it overwrite unrelated bytes.
  ASSERT_EQ(zip.substr(locator, 4), std::string("PK\x06\x07"));
  // Zip numbers are little-endian, so byte 7 is the highest: the offset becomes
  // 0xFFF0F0F0F0F0F0F0. The Zip64 record itself stays untouched and can still be found.
  for (int i = 0; i < 8; ++i) zip[locator + 8 + i] = static_cast<char>(i == 7 ? 0xFF : 0xF0);
  write_file(data_dir() / "s/in.zip", zip);
  EXPECT_EQ(unzip("s/in.zip", "s/a.db"), Json((data_dir() / "s/a.db").string()));
  EXPECT_EQ(read_file(data_dir() / "s/a.db"), db);
}

// Serves a fresh database as a zip and lets each test put something else at the destination first.
// What was there decides whether `ensure` fetches and replaces it, keeps it, or fails.
class EnsureDbKeeps : public Durability {
 protected:
  void SetUp() override {
    Durability::SetUp();
    db_ = make_db(scratch_.path() / "new.db", "NEW", 30);
    // The archive is built from `db_` at each request, so `db_` must be filled before the server
    // starts. Any other path answers 404, which the tests use as a failing download.
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpConnection& c) {
      if (r.target == "/s.zip")
        c.respond(200, ZipBuilder().add({"s.db", db_}).build());
      else
        c.respond(404, "missing");
    });
  }
  Result<Json> ensure(const std::string& path) {
    return call(
        "ensure_db_from_zip",
        {{"url", server_->url(path)}, {"zipRelativePath", "search-db/s.zip"}, {"destRelativePath", "search-db/s.db"}});
  }
  fs::path dest() const { return data_dir() / "search-db/s.db"; }
  std::string db_;
  // Declared after `db_` and thus destroyed before it, since the handler reads `db_`.
  std::unique_ptr<HttpServer> server_;
};

// SQLite opens a zero-length file without complaint as an empty database, so a test by opening
// alone would accept it and never fetch the real one.
TEST_F(EnsureDbKeeps, AnEmptyFileIsNoDatabase) {
  write_file(dest(), "");
  EXPECT_EQ(ensure("/s.zip"), Json(dest().string()));
  EXPECT_EQ(read_file(dest()), db_);
  EXPECT_EQ(downloads::check_database(dest()).verdict, downloads::DatabaseCheck::Usable);
}

TEST_F(EnsureDbKeeps, ADatabaseLockedElsewhereIsKeptAndNothingIsFetched) {
  std::string old = make_db(dest(), "OLD", 30);
  auto holder = sqlite::Connection::open(dest(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // The open exclusive transaction keeps other connections from reading, so the check can reach no
  // verdict. Being unable to check must not count as damage, or a good database in use would be
  // replaced.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('pending');"));
  auto answer = ensure("/s.zip");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Search DB at " + dest().string() + " could not be checked: "))
      << answer.error();
  EXPECT_TRUE(server_->requests().empty());
  // Undoes the uncommitted row, so the file must again match `old` byte for byte.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(read_file(dest()), old);
  EXPECT_EQ(ensure("/s.zip"), Json(dest().string())) << "once free, the same copy passes";
  EXPECT_EQ(read_file(dest()), old);
}

TEST_F(EnsureDbKeeps, ADamagedCopyStaysUntilTheNewOneIsInPlace) {
  write_file(dest(), "not a database at all, but the user's only copy");
  // The download fails after the copy was found damaged. Deleting the copy before fetching would
  // leave the user with nothing at this point.
  auto failed = ensure("/missing.zip");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 404");
  EXPECT_EQ(read_file(dest()), "not a database at all, but the user's only copy");
  EXPECT_EQ(ensure("/s.zip"), Json(dest().string()));
  EXPECT_EQ(read_file(dest()), db_);
}

}  // namespace
}  // namespace tovra::test
