/*
 * Checks three helpers for paths: joining a relative path to the data directory without leaving
 * it, finding that directory from the environment, and turning path bytes into valid UTF-8 text.
 * The first and last run through tables of inputs. The environment test changes variables of the
 * whole process step by step, so each of its expectations depends on the settings made before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/data_dir.h"
#include "support/temp_dir.h"

namespace {

struct JoinCase {
  std::string relative;
  bool accepted;
  // The quotes keep the empty path visible in a failure message.
  friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << "'" << c.relative << "'"; }
};

class ConfinementTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ConfinementTable, RefusesPathsThatLeaveTheDataDirectory) {
  const auto& c = GetParam();
  auto joined = tovra::join_confined("/data", c.relative);
  EXPECT_EQ(joined.has_value(), c.accepted) << "'" << c.relative << "'";
  // An accepted path is appended as written, without normalising: "./a" gives "/data/./a".
  if (c.accepted)
    EXPECT_EQ(joined->string(), "/data/" + c.relative);
  else
    EXPECT_NE(joined.error().find("Invalid path"), std::string::npos);
}

// Dots count only as a whole component: "a..b/c" and "..." pass, while "a/.." is refused although
// it would end at /data itself. Backslashes are covered as separators too. The last row gives its
// length, 3, because the string would otherwise end at the NUL byte.
INSTANTIATE_TEST_SUITE_P(Cases, ConfinementTable,
                         ::testing::Values(JoinCase{"map-tiles/x.pmtiles", true}, JoinCase{"a", true},
                                           JoinCase{"routing-tiles/_manifests/r.json", true}, JoinCase{"a..b/c", true},
                                           JoinCase{"...", true}, JoinCase{"./a", true}, JoinCase{"", false},
                                           JoinCase{"/etc/passwd", false}, JoinCase{"../x", false},
                                           JoinCase{"a/../../x", false}, JoinCase{"a/..", false}, JoinCase{"..", false},
                                           JoinCase{"a\\..\\x", false}, JoinCase{"\\abs", false},
                                           JoinCase{std::string("a\0b", 3), false}));

TEST(DataDir, ResolvesFromXdgThenHomeOnEveryCall) {
  tovra::test::ScopedDataHome home;
  auto first = tovra::resolve_data_dir();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, home.data_dir());
  // Resolved anew: a changed environment is seen at once.
  setenv("XDG_DATA_HOME", "/somewhere/else", 1);
  EXPECT_EQ(tovra::resolve_data_dir()->string(), "/somewhere/else/tovra-maps");
  // Relative or empty XDG values are ignored in favour of HOME.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // HOME was copied into a string beforehand, because setenv may invalidate the pointer that
  // getenv returned.
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(tovra::resolve_data_dir()->string(), "/home/tester/.local/share/tovra-maps");
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(tovra::resolve_data_dir()->string(), "/home/tester/.local/share/tovra-maps");
  // XDG_DATA_HOME is still empty here, so without HOME no source is left and the call has to fail.
  unsetenv("HOME");
  auto none = tovra::resolve_data_dir();
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), "unknown path");
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
}

// A sequence cut short becomes one replacement character, so E2 82 gives one. ED A0 80 gives
// three, because A0 may not follow ED and each byte is then invalid on its own.
TEST(DataDir, PathTextReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is invalid
      {"\xF0\x9F\x97\xBA", "\xF0\x9F\x97\xBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(tovra::lossy_utf8(c.in), c.out);
}

}  // namespace
