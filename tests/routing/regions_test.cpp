// Region display names and the listing of the routing-tiles folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "routing/regions.h"
#include "routing/routing_state.h"
#include "routing/text.h"
#include "support/temp_dir.h"

namespace tovra::routing {
namespace {

namespace fs = std::filesystem;

// Endings such as _routing and _valhalla_tiles are dropped, and a leading usa_ moves to the end as
// ", USA". That prefix needs its underscore and lower case: "usa" becomes "Usa", and "USA_texas"
// keeps its order. An id that is nothing but an ending leaves an empty name.
TEST(FormatRegionName, Cases) {
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"california_routing", "California"},
      {"new_york_valhalla_tiles", "New York"},
      {"usa_new_york", "New York, USA"},
      {"usa_north_carolina_routing", "North Carolina, USA"},
      {"usa", "Usa"},
      {"USA_texas", "USA Texas"},
      {"usa__new_mexico", "New Mexico, USA"},
      {"usa_", ", USA"},
      {"_routing_tiles", ""},
      {"_manifests", "Manifests"},
      {"region", "Region"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_region_name(c.id), c.name) << c.id;
}

// Only the first letter of a word changes, so the inner capital of "mcDonald" survives.
// Upper-casing may lengthen the text: ß becomes SS. White space includes U+3000 and U+00A0; runs
// of it shrink to one space and the edges are trimmed.
TEST(CapitalizeWords, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"two  spaces  between", "Two Spaces Between"},
      {"mcDonald land", "McDonald Land"},
      {"9lives +plus", "9lives +plus"},
      {"éire", "Éire"},
      {"straße ßtadt", "Straße SStadt"},
      {"  \t edges\u3000too\u00a0 ", "Edges Too"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize_words(c.text), c.expected) << c.text;
}

TEST(CalculateDirSize, AddsRegularFilesAndSkipsLinks) {
  test::TempDir dir;
  // A missing folder has size 0 and is not an error.
  EXPECT_EQ(calculate_dir_size(dir / "missing").value(), 0u);
  test::write_file(dir / "file", "12345");
  EXPECT_EQ(calculate_dir_size(dir / "file").value(), 0u);  // not a folder
  test::write_file(dir / "r" / "a", "123");
  test::write_file(dir / "r" / "sub" / "b", "4567");
  // The link points to a file of 5 bytes. Followed, it would raise the sum from 3 + 4 = 7 to 12.
  fs::create_symlink(dir / "file", dir / "r" / "link");
  EXPECT_EQ(calculate_dir_size(dir / "r").value(), 7u);
}

TEST(RoutingRegionsListing, ListsRegionFoldersAndTarArchives) {
  test::TempDir dir;
  const fs::path tiles = dir / "routing-tiles";
  test::write_file(tiles / "california_routing" / "2" / "000" / "1.gph", "0123456789");
  test::write_file(tiles / "california_routing" / "manifest.json", "{}");
  // Folders named 0, 1 and 2 hold tiles directly and must not be listed as regions. The folder
  // 2024x below shows that starting with a digit is not enough to be left out.
  for (const char* level : {"0", "1", "2"}) test::write_file(tiles / level / "x.gph", "tile");
  fs::create_directories(tiles / "2024x");
  // An archive's id is its file name without .tar. The ending is matched by case, so upper.TAR is
  // left out, as is packed.tar.gz.
  test::write_file(tiles / "usa_texas.tar", std::string(2048, 't'));
  test::write_file(tiles / "upper.TAR", "x");
  test::write_file(tiles / "packed.tar.gz", "x");
  test::write_file(tiles / "notes.txt", "x");
  test::write_file(tiles / "_manifests" / "ca.json", "{}");
  fs::create_directories(tiles / "links_only");
  fs::create_symlink(tiles / "usa_texas.tar", tiles / "links_only" / "l");
  fs::create_directory_symlink(tiles / "california_routing", tiles / "ca_link");

  RoutingState state(nullptr);
  state.loaded_regions = {"usa_texas"};
  Json listed = list_routing_regions(tiles, state);
  std::map<std::string, Json> by_id;
  for (const auto& r : listed) by_id[r["id"]] = r;

  // A repeated id would overwrite its entry and leave the map smaller than the listing, so equal
  // sizes rule out duplicates. The map also sorts by id, which keeps the checks below independent
  // of the listing's order.
  EXPECT_EQ(by_id.size(), listed.size()) << listed.dump();
  std::vector<std::string> ids;
  for (const auto& [id, r] : by_id) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2024x", "_manifests", "ca_link", "california_routing", "links_only",
                                           "usa_texas"}));

  // The 12 bytes are the 10 of the tile and the 2 of manifest.json: files of every kind count.
  EXPECT_EQ(by_id["california_routing"],
            (Json{{"id", "california_routing"}, {"name", "California"}, {"loaded", false}, {"size_bytes", 12}}));
  EXPECT_EQ(by_id["usa_texas"],
            (Json{{"id", "usa_texas"}, {"name", "Texas, USA"}, {"loaded", true}, {"size_bytes", 2048}}));
  EXPECT_EQ(by_id["_manifests"]["name"], "Manifests");
  EXPECT_EQ(by_id["links_only"]["size_bytes"], 0);
  EXPECT_EQ(by_id["ca_link"]["size_bytes"], 12);  // a link to a folder counts as a folder
  EXPECT_EQ(by_id["2024x"]["size_bytes"], 0);
}

TEST(RoutingRegionsListing, UnreadableSubfolderGivesNullSize) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  test::TempDir dir;
  const fs::path tiles = dir / "routing-tiles";
  test::write_file(tiles / "region" / "locked" / "f", "x");
  // The size cannot be worked out once the subfolder is closed to reading, yet the region must
  // stay in the listing.
  fs::permissions(tiles / "region" / "locked", fs::perms::none);
  RoutingState state(nullptr);
  Json listed = list_routing_regions(tiles, state);
  ASSERT_EQ(listed.size(), 1u);
  // Null means the size is unknown, which keeps it apart from the 0 of an empty region.
  EXPECT_EQ(listed[0]["size_bytes"], nullptr);
}

}  // namespace
}  // namespace tovra::routing
