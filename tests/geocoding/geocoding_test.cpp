// Address search, reverse geocoding and the address-region listing through the command table,
// over address databases built here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "geocoding/address_db.h"
#include "geocoding/address_regions.h"
#include "routing/command_harness.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own app, so a region loaded in one test is unknown in the next. Commands are
// called by name with JSON arguments, and ok() and err() unwrap the outcome the test expects.
class Geocoding : public ::testing::Test {
 protected:
  // The members are already constructed when SetUp runs, so the scoped data home is in place
  // before the app is assembled.
  void SetUp() override { app = main::assemble(main::default_settings()); }
  void TearDown() override { app->runtime().shutdown(); }

  Result<Json> init(const std::string& region, const fs::path& db) {
    return call(*app, "init_geocoding", {{"regionId", region}, {"dbPath", db.string()}});
  }
  // Keeps the order of the hits, so the comparisons below also check the ranking.
  std::vector<std::string> addresses(const Json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["address"]);
    return out;
  }

  // Members are destroyed in reverse order, so the app goes before the folders that hold its
  // databases.
  ScopedDataHome home;
  TempDir dir;
  std::shared_ptr<App> app;
};

TEST_F(Geocoding, FindsAddressesByStreetCityOrPostalCode) {
  // MAIN occurs in the address of one row, the city of another and the postal code of a third. The
  // rows are not stored in the expected ranking order, so returning them in table order would
  // fail.
  make_address_db(dir / "ca.sqlite", {
                                         {"500 ZIP RD", "OAKLAND", "CA", "94601", 37.8, -122.2},
                                         {"1 BROADWAY", "MAIN CITY", "CA", "94000", 37.0, -122.0},
                                         {"123 MAIN ST", "SAN JOSE", "CA", "95112", 37.3, -121.9},
                                         {"9 OAK AVE", "FRESNO", "CA", "MAIN1", 36.7, -119.7},
                                     });
  ASSERT_EQ(ok(init("california", dir / "ca.sqlite")), true);

  // The lower-case query finds upper-case data. "1 BROADWAY" in MAIN CITY is no hit, because the
  // whole text "MAIN ST" has to occur in one field.
  auto hits = ok(call(*app, "geocode_address", {{"query", "main st"}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (Json{{"address", "123 MAIN ST"},
                           {"city", "SAN JOSE"},
                           {"state", "CA"},
                           {"zipcode", "95112"},
                           {"lat", 37.3},
                           {"lon", -121.9},
                           {"score", 1.0},
                           {"source", "TIGER/california"}}));

  // Address matches first, then city, then postal code only.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "main"}}))),
            (std::vector<std::string>{"123 MAIN ST", "1 BROADWAY", "9 OAK AVE"}));
  // Part of a postal code is enough: "9460" begins 94601 and occurs in no other row.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "9460"}}))),
            (std::vector<std::string>{"500 ZIP RD"}));
  // An underscore matches any single character.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "M_IN ST"}}))),
            (std::vector<std::string>{"123 MAIN ST"}));
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "main"}, {"limit", 0}})), Json::array());
  // A region that is not loaded gives an empty list, not an error.
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "main"}, {"regionId", "texas"}})), Json::array());
  // A null argument counts as absent, so all regions are searched with the default limit.
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "main"}, {"regionId", nullptr}, {"limit", nullptr}})).size(),
            3u);
}

TEST_F(Geocoding, QueryIsUpperCasedWithFullUnicodeMapping) {
  make_address_db(dir / "de.sqlite", {{"10 HAUPTSTRASSE", "KÖLN", "NW", "50667", 50.9, 6.9},
                                      {"2 ÉTOILE", "PARIS", "FR", "75008", 48.8, 2.3}});
  ASSERT_EQ(ok(init("de", dir / "de.sqlite")), true);
  // ß becomes SS, so the 11 letters of the query grow to the 12 of HAUPTSTRASSE. A mapping of one
  // character to one character could not match.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "hauptstraße"}}))),
            (std::vector<std::string>{"10 HAUPTSTRASSE"}));
  // ö and é lie outside ASCII, so upper-casing ASCII letters alone would leave the query different
  // from the stored text.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "köln"}}))),
            (std::vector<std::string>{"10 HAUPTSTRASSE"}));
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "étoile"}}))),
            (std::vector<std::string>{"2 ÉTOILE"}));
}

TEST_F(Geocoding, LimitCountsOverAllRegionsInLoadOrder) {
  std::vector<Address> first, second;
  for (int i = 0; i < 6; ++i) {
    first.push_back({std::to_string(i) + " ELM ST", "A", "CA", "1", 1, 1});
    second.push_back({std::to_string(i) + " ELM RD", "B", "TX", "2", 2, 2});
  }
  // The database loaded second is created first, and its id "alpha" sorts before "zeta". Load
  // order is therefore the one order that puts zeta in front.
  make_address_db(dir / "b.sqlite", second);
  make_address_db(dir / "a.sqlite", first);
  ASSERT_EQ(ok(init("zeta", dir / "a.sqlite")), true);  // loaded first, sorts last by name
  ASSERT_EQ(ok(init("alpha", dir / "b.sqlite")), true);

  // zeta alone has six matches, so a limit of 5 is used up before alpha contributes.
  auto five = ok(call(*app, "geocode_address", {{"query", "elm"}, {"limit", 5}}));
  ASSERT_EQ(five.size(), 5u);
  for (const auto& h : five) EXPECT_EQ(h["source"], "TIGER/zeta");
  // Twelve rows match and ten come back, which shows the default limit. zeta fills indexes 0 to 5,
  // so index 6 is the first hit from alpha.
  auto ten = ok(call(*app, "geocode_address", {{"query", "elm"}}));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[6]["source"], "TIGER/alpha");
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "elm"}, {"regionId", "alpha"}})).size(), 6u);
}

TEST_F(Geocoding, UnreadableRowsAreSkipped) {
  // The INTEGER column turns the postal code into a number. Such a row is dropped and the search
  // still succeeds with an empty list.
  make_address_db(dir / "int.sqlite", {{"1 MAIN ST", "X", "CA", "12345", 1, 1}}, "INTEGER");
  ASSERT_EQ(ok(init("int", dir / "int.sqlite")), true);
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "main"}})), Json::array());

  make_address_db(dir / "mixed.sqlite", {{"2 MAIN ST", "Y", "CA", "1", 1, 1}, {"3 MAIN ST", "Y", "CA", "1", 1, 1}});
  {
    // The inner scope closes this connection before the app loads the file.
    auto db = sqlite::Connection::open(dir / "mixed.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value());
    // One unreadable field drops its own row; the second row of the same database must still be
    // found.
    ASSERT_TRUE(db->exec("UPDATE addresses SET lat = NULL WHERE address = '2 MAIN ST'"));
  }
  ASSERT_EQ(ok(init("mixed", dir / "mixed.sqlite")), true);
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "main"}}))), (std::vector<std::string>{"3 MAIN ST"}));
}

TEST_F(Geocoding, NothingLoaded) {
  // Without a region, having no database at all is an error. With a region named, as in the next
  // check, the same state gives an empty list.
  EXPECT_EQ(err(call(*app, "geocode_address", {{"query", "x"}})),
            "No geocoding databases loaded. Please download address data first.");
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "x"}, {"regionId", "ca"}})), Json::array());
  EXPECT_EQ(err(call(*app, "reverse_geocode", {{"lat", 1}, {"lon", 2}})), "No geocoding databases loaded.");
  // Arguments are checked before the loaded databases: the missing query is reported although
  // nothing is loaded.
  EXPECT_TRUE(err(call(*app, "geocode_address", {{"limit", 3}}))
                  .starts_with("invalid args `query` for command `geocode_address`"));
  EXPECT_TRUE(err(call(*app, "reverse_geocode", {{"lat", "1"}, {"lon", 2}})).starts_with("invalid args `lat`"));
}

TEST_F(Geocoding, InitRefusesWhatIsNotAnAddressDatabase) {
  // Loaded under the same id that the failing calls use, so the last check can show that a refused
  // database leaves the earlier one in place.
  make_address_db(dir / "good.sqlite", {{"1 MAIN ST", "X", "CA", "1", 1, 1}});
  ASSERT_EQ(ok(init("ca", dir / "good.sqlite")), true);
  {
    auto db = sqlite::Connection::open(dir / "other.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db->exec("CREATE TABLE places (name TEXT)"));
  }
  // The file exists but holds no SQLite header, so it passes the existence check and fails when
  // the schema is read.
  write_file(dir / "text.sqlite", std::string(200, 'x'));

  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing.sqlite", "Database file does not exist: " + (dir / "missing.sqlite").string()},
      {dir / "other.sqlite", "Invalid address database: 'addresses' table not found"},
      {dir / "text.sqlite", "Failed to verify database schema: file is not a database"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(init("ca", c.path)), c.error);
  // Refusing a missing path must not leave a new empty database behind, as opening with the create
  // flag would.
  EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
  // Cut at the NUL, this path would name good.sqlite, which exists. The refusal shows that the
  // full string is used, and the message repeats it with the NUL inside.
  std::string with_nul = (dir / "good.sqlite").string() + std::string("\0x", 2);
  EXPECT_EQ(err(call(*app, "init_geocoding", {{"regionId", "ca"}, {"dbPath", with_nul}})),
            "Database file does not exist: " + with_nul);
  // The region loaded before still answers from its first database.
  EXPECT_EQ(ok(call(*app, "geocode_address", {{"query", "main"}})).size(), 1u);
}

TEST_F(Geocoding, ReloadingARegionReplacesItsDatabaseAndKeepsOneEntry) {
  make_address_db(dir / "old.sqlite", {{"1 OLD ST", "X", "CA", "1", 1, 1}});
  make_address_db(dir / "new.sqlite", {{"1 NEW ST", "X", "CA", "1", 1, 1}});
  ASSERT_EQ(ok(init("ca", dir / "old.sqlite")), true);
  ASSERT_EQ(ok(init("ca", dir / "new.sqlite")), true);
  auto state = app->states().get<geocoding::GeocodingState>();
  EXPECT_EQ(state->loaded_regions, (std::vector<std::string>{"ca"}));
  // "st" occurs in both the old and the new address, so a single hit proves that the old database
  // is no longer searched.
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "st"}}))), (std::vector<std::string>{"1 NEW ST"}));
}

// A path is used as the file name it is, never as an SQLite URI.
TEST_F(Geocoding, PathIsNotReadAsAUri) {
  // The string has to begin with "file:" to look like a URI, which needs a relative path and so a
  // change of folder. The change affects the whole process and is undone before the results are
  // checked.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  make_address_db(dir / "file:addr.sqlite?mode=memory", {{"1 URI ST", "X", "CA", "1", 1, 1}});
  // Read as a URI, mode=memory would open an empty in-memory database without an addresses table,
  // and loading would fail.
  auto loaded = init("uri", "file:addr.sqlite?mode=memory");
  fs::current_path(previous);
  EXPECT_EQ(ok(loaded), true);
  EXPECT_EQ(addresses(ok(call(*app, "geocode_address", {{"query", "uri"}}))), (std::vector<std::string>{"1 URI ST"}));
}

TEST_F(Geocoding, ReverseFindsTheNearestAddressInsideTheBox) {
  // Seen from 40.0, -100.0, NORTH is 0.001 degrees away, EAST 0.002 and FAR 0.015. SAME DISTANCE
  // in the second database lies 0.001 to the south and ties with NORTH.
  make_address_db(dir / "a.sqlite", {{"NORTH", "X", "CA", "1", 40.001, -100.0},
                                     {"FAR", "X", "CA", "1", 40.015, -100.0},
                                     {"EAST", "X", "CA", "1", 40.0, -99.998}});
  make_address_db(dir / "b.sqlite", {{"SAME DISTANCE", "Y", "TX", "2", 39.999, -100.0}});
  ASSERT_EQ(ok(init("a", dir / "a.sqlite")), true);
  ASSERT_EQ(ok(init("b", dir / "b.sqlite")), true);

  auto found = ok(call(*app, "reverse_geocode", {{"lat", 40.0}, {"lon", -100.0}}));
  EXPECT_EQ(found["address"], "NORTH");  // ties go to the region loaded first
  EXPECT_EQ(found["county"], "");
  EXPECT_EQ(found["state"], "CA");
  // 0.001 degrees of latitude counts as 111.0 metres, which is 111,000 metres per degree.
  EXPECT_NEAR(found["distance_meters"].get<double>(), 111.0, 1e-6);

  // The latitude comes to 39.9999, close to several rows, but the longitude is at least 0.02 from
  // each of them. Being near on one axis is not enough.
  EXPECT_EQ(err(call(*app, "reverse_geocode", {{"lat", 40.015 - 0.0151}, {"lon", -100.02}})),
            "No address found near coordinates");
  auto far_point = call(*app, "reverse_geocode", {{"lat", 40.030}, {"lon", -100.0}});
  EXPECT_EQ(err(far_point), "No address found near coordinates");  // FAR is 0.015 away
  // FAR is 0.005 away here and is found, while 0.015 was too far, so the edge of the box lies
  // between the two.
  auto near_far = ok(call(*app, "reverse_geocode", {{"lat", 40.020}, {"lon", -100.0}}));
  EXPECT_EQ(near_far["address"], "FAR");
}

TEST_F(Geocoding, ReverseSkipsARegionWhoseNearestRowCannotBeRead) {
  // BAD is 0.0001 degrees from the searched point and GOOD 0.005, so BAD would win if it could be
  // read. Its NULL city makes its region yield nothing, and the search goes on to the next region
  // instead of failing.
  make_address_db(dir / "bad.sqlite", {{"BAD", "X", "CA", "1", 10.0001, 10.0}});
  {
    auto db = sqlite::Connection::open(dir / "bad.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db->exec("UPDATE addresses SET city = NULL"));
  }
  make_address_db(dir / "good.sqlite", {{"GOOD", "Y", "CA", "1", 10.005, 10.0}});
  ASSERT_EQ(ok(init("bad", dir / "bad.sqlite")), true);
  ASSERT_EQ(ok(init("good", dir / "good.sqlite")), true);
  EXPECT_EQ(ok(call(*app, "reverse_geocode", {{"lat", 10.0}, {"lon", 10.0}}))["address"], "GOOD");
}

TEST_F(Geocoding, AddressRegionsListing) {
  EXPECT_EQ(ok(call(*app, "get_available_address_regions")), Json::array());  // folder missing
  const fs::path folder = home.data_dir() / "address-data";
  // Five of these nine names count. The ending must be exactly ".sqlite" in lower case with
  // something before it, which rules out the other four. The content is four plain characters, so
  // listing must work on files that are not databases.
  for (const char* name : {"california_addresses.sqlite", "district_of_columbia_addresses.sqlite",
                           "New_York_addresses.sqlite", "puerto_rico_addresses.sqlite", "texas.sqlite",
                           "california_addresses.db", "california_addresses.SQLITE", ".sqlite", "notes.txt"})
    write_file(folder / name, "1234");
  make_address_db(dir / "ca.sqlite", {{"1 MAIN ST", "X", "CA", "1", 1, 1}});
  // Loaded from a file outside the listed folder: the loaded flag follows the region id, not the
  // path.
  ASSERT_EQ(ok(init("california_addresses", dir / "ca.sqlite")), true);
  ASSERT_EQ(ok(init("texas_addresses", dir / "ca.sqlite")), true);

  auto listed = ok(call(*app, "get_available_address_regions"));
  std::map<std::string, Json> by_id;
  // Indexed by id because the order of files in a folder is not fixed. Checking the size of both
  // the map and the list rules out duplicate ids.
  for (const auto& r : listed) by_id[r["id"]] = r;
  ASSERT_EQ(by_id.size(), 5u) << listed.dump();
  EXPECT_EQ(listed.size(), 5u);
  // The id is the file name without its ending. For the name, "_addresses" is dropped, underscores
  // become spaces and each word gets a capital. The size is that of the four characters written
  // above.
  EXPECT_EQ(by_id["california_addresses"], (Json{{"id", "california_addresses"},
                                                 {"name", "California"},
                                                 {"state_code", "CA"},
                                                 {"loaded", true},
                                                 {"size_bytes", 4},
                                                 {"address_count", nullptr}}));
  EXPECT_EQ(by_id["district_of_columbia_addresses"]["name"], "District Of Columbia");
  EXPECT_EQ(by_id["district_of_columbia_addresses"]["state_code"], "DC");
  EXPECT_EQ(by_id["New_York_addresses"]["name"], "New York");
  // The state table has lower-case keys, so the mixed-case file name has to be lowered before the
  // lookup.
  EXPECT_EQ(by_id["New_York_addresses"]["state_code"], "NY");
  EXPECT_EQ(by_id["puerto_rico_addresses"]["name"], "Puerto Rico");
  // A region outside the state table is still listed, with an empty code.
  EXPECT_EQ(by_id["puerto_rico_addresses"]["state_code"], "");
  EXPECT_EQ(by_id["texas"]["name"], "Texas");
  EXPECT_EQ(by_id["texas"]["state_code"], "TX");
  EXPECT_EQ(by_id["texas"]["loaded"], false);  // loaded under another id
}

TEST(StateCodes, TableCoversTheStatesAndDc) {
  EXPECT_EQ(geocoding::state_code("alabama"), "AL");
  EXPECT_EQ(geocoding::state_code("west_virginia"), "WV");
  EXPECT_EQ(geocoding::state_code("district_of_columbia"), "DC");
  // The lookup is case-sensitive and answers an unknown key with an empty string, so callers must
  // lower the name first.
  EXPECT_EQ(geocoding::state_code("Texas"), "");
  EXPECT_EQ(geocoding::state_code("puerto_rico"), "");
}

}  // namespace
}  // namespace tovra::test
