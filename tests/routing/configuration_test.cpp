// The engine configuration text, the tile check and the error form of library failures.
#include <gtest/gtest.h>

#include "framework/json.h"
#include "routing/configuration.h"
#include "routing/engine.h"
#include "support/temp_dir.h"

namespace tovra::routing {
namespace {

// The text is checked parsed, for the values, and raw, for what parsing would lose: the two-space
// indentation, the order of members and the decimal point in 5000000.0.
TEST(EngineConfiguration, IsTwoSpaceIndentedJsonOverTheTileFolder) {
  const std::string text = engine_configuration("/data/routing-tiles");
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["mjolnir"]["tile_dir"], "/data/routing-tiles");
  EXPECT_TRUE(text.starts_with("{\n  \"mjolnir\": {\n    \"tile_dir\": \"/data/routing-tiles\",\n"))
      << text.substr(0, 80);
  // Numbers are written as the library's defaults are: distances with a decimal point.
  EXPECT_NE(text.find("\"max_distance\": 5000000.0,\n      \"max_locations\": 20,"), std::string::npos);
  EXPECT_EQ((*parsed)["loki"]["actions"].size(), 11u);
  EXPECT_EQ((*parsed)["loki"]["service_defaults"]["mvt_min_zoom_road_class"]["7"], 13);
  EXPECT_EQ((*parsed)["thor"]["service_defaults"].size(), 7u);
  EXPECT_EQ((*parsed)["meili"]["default"]["sigma_z"], 4.07);
  EXPECT_EQ((*parsed)["service_limits"]["pedestrian"]["max_transit_walking_distance"], 10000);
  EXPECT_EQ((*parsed)["service_limits"]["max_exclude_polygons_length"], 10000);
}

// Without limits for these costings the library crashes on the first route that uses them.
TEST(EngineConfiguration, CarriesServiceLimitsForEveryCostingThatCanBeSent) {
  auto parsed = parse_json(engine_configuration("/t"));
  ASSERT_TRUE(parsed.has_value());
  struct Limits {
    const char* costing;
    double max_distance;
    int max_locations;
    double max_matrix_distance;
    int pairs;
  } expected[] = {
      {"auto", 5000000.0, 20, 400000.0, 2500},      {"bicycle", 500000.0, 50, 200000.0, 2500},
      {"pedestrian", 250000.0, 50, 200000.0, 2500}, {"truck", 5000000.0, 20, 400000.0, 2500},
      {"motorcycle", 500000.0, 50, 200000.0, 2500}, {"bus", 5000000.0, 50, 400000.0, 2500},
  };
  for (const auto& e : expected) {
    // If the costing is missing, the non-const lookup inserts null instead of failing; the read of
    // l["max_distance"] through the const reference then throws, and the test fails there.
    const Json& l = (*parsed)["service_limits"][e.costing];
    EXPECT_EQ(l["max_distance"], e.max_distance) << e.costing;
    // Json's == treats 5000000 and 5000000.0 as equal, so the line above would pass for an
    // integer; the written form needs this check of its own.
    EXPECT_TRUE(l["max_distance"].is_number_float()) << e.costing;
    EXPECT_EQ(l["max_locations"], e.max_locations) << e.costing;
    EXPECT_EQ(l["max_matrix_distance"], e.max_matrix_distance) << e.costing;
    EXPECT_EQ(l["max_matrix_location_pairs"], e.pairs) << e.costing;
  }
}

TEST(EngineConfiguration, TileFolderCannotRewriteOtherSettings) {
  // Pasted in unescaped, this folder name would close the string, add the members "hierarchy" and
  // "y", and escape the closing quote with its last backslash. Properly escaped, it comes back
  // whole as tile_dir and the real hierarchy setting stays true.
  const std::string hostile = R"(/x", "hierarchy": false, "y": "\)";
  auto parsed = parse_json(engine_configuration(hostile));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["mjolnir"]["tile_dir"], hostile);
  EXPECT_EQ((*parsed)["mjolnir"]["hierarchy"], true);
  EXPECT_FALSE((*parsed)["mjolnir"].contains("y"));
}

TEST(TileDirText, BackslashesBecomeSlashesAndBadBytesAreReplaced) {
  EXPECT_EQ(tile_dir_text("C:\\data\\routing-tiles"), "C:/data/routing-tiles");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose UTF-8 bytes are EF BF
  // BD; the rest of the path is kept.
  EXPECT_EQ(tile_dir_text(std::string("/d\xff/routing-tiles")), "/d\xEF\xBF\xBD/routing-tiles");
}

// The folder is first filled with near misses only: empty level folders, a manifest, an archive
// and a text file inside a level folder. One false answer then covers them together.
TEST(TilesPresent, NeedsATileFileSomewhereBelow) {
  test::TempDir dir;
  EXPECT_FALSE(tiles_present(dir / "missing"));
  std::filesystem::create_directories(dir / "t" / "2" / "000" / "742");
  test::write_file(dir / "t" / "_manifests" / "grid.json", "{}");
  test::write_file(dir / "t" / "region.tar", "not tiles");
  // The name and the tail of the path are those of a real tile, but the path starts with an extra
  // folder. A search for .gph files at any depth would wrongly answer true.
  test::write_file(dir / "t" / "unpacked_region" / "2" / "000" / "742" / "011.gph", "tile out of the library's reach");
  test::write_file(dir / "t" / "1" / "046" / "notes.txt", "not a tile");
  EXPECT_FALSE(tiles_present(dir / "t"));
  // The same relative path without the extra folder turns the answer to true, so the place of the
  // file alone makes the difference.
  test::write_file(dir / "t" / "2" / "000" / "742" / "011.gph", "tile");
  EXPECT_TRUE(tiles_present(dir / "t"));
  // A separate folder, so that the answer must come from the compressed tile and not from the .gph
  // file above.
  test::write_file(dir / "gz" / "0" / "002" / "905.gph.gz", "tile");
  EXPECT_TRUE(tiles_present(dir / "gz"));
}

TEST(LibraryErrorText, QuotesAndEscapesTheMessage) {
  struct Case {
    std::string message;
    std::string text;
  } cases[] = {
      {"Failed to load tileset", R"(Error("Failed to load tileset"))"},
      {"say \"hi\"", R"(Error("say \"hi\""))"},
      {"a\\b", R"(Error("a\\b"))"},
      {"line\nnext\ttab\r", R"(Error("line\nnext\ttab\r"))"},
      {std::string("nul\0x", 5), R"(Error("nul\0x"))"},
      {"bell\x07", R"(Error("bell\u{7}"))"},
      {"", R"(Error(""))"},
      {"ünïcode", R"(Error("ünïcode"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_error_text(c.message), c.text);
}

}  // namespace
}  // namespace tovra::routing
