/*
 * Checks which log records a filter spec lets through and what the logger then writes. A table of
 * spec, level and target drives Filter::parse and enabled(), and further tests look at the
 * combined threshold, the reported problems and the regex after a slash. Output tests send
 * messages through a Logger into a temporary file and read it back. The last test installs a
 * logger behind the free logging functions and passes an argument that counts its own formatting.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "framework/log.h"

using tovra::log::Filter;
using tovra::log::Level;

// Counts how often it is formatted.
struct Probe {
  // Points to a counter owned by the test, which must outlive the log calls that receive the
  // probe.
  int* count;
};

// A specialisation must stand in a namespace that encloses fmt, so this cannot move into the
// anonymous namespace below. The base class supplies parse(), which is why a plain "{}" is
// accepted.
template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    // The probe is const here but the int it points to is not, so formatting can still count.
    ++*p.count;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool written;
  // gtest finds this through argument-dependent lookup and prints the case readably instead of
  // dumping the bytes of the struct.
  friend void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << "'" << c.spec << "' " << c.target << " level " << static_cast<int>(c.level);
  }
};

class LogFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTable, DecidesWhatIsWritten) {
  const auto& c = GetParam();
  Filter f = Filter::parse(c.spec);
  EXPECT_EQ(f.enabled(c.level, c.target), c.written)
      << "spec '" << c.spec << "' target " << c.target << " level " << static_cast<int>(c.level);
}

// Each row holds the spec, the level and target of a record, and whether it is written. The rows
// are picked so that a wrong rule flips the answer: "a=trace,a=warn" with an Info record on "a"
// would be written if the first directive still counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterTable,
    ::testing::Values(
        // A bare level applies to every target.
        FilterCase{"info", Level::Info, "tovra_maps_macos", true},
        FilterCase{"info", Level::Debug, "tovra_maps_macos", false}, FilterCase{"info", Level::Error, "anything", true},
        // A target prefix covers the program's modules; nothing else is written, errors included.
        FilterCase{"tovra_maps_macos::storage=debug", Level::Debug, "tovra_maps_macos::storage", true},
        FilterCase{"tovra_maps_macos::storage=debug", Level::Trace, "tovra_maps_macos::storage", false},
        FilterCase{"tovra_maps_macos::storage=debug", Level::Error, "tovra_maps_macos::routing", false},
        FilterCase{"tovra_maps_macos::storage=debug", Level::Error, "tovra_maps_macos", false},
        FilterCase{"tovra_maps_macos=info", Level::Info, "tovra_maps_macos", true},
        FilterCase{"tovra_maps_macos=info", Level::Info, "tovra_maps_macos::alerts", true},
        FilterCase{"tovra_maps_macos=info", Level::Info, "other_crate", false},
        // The longest matching target decides.
        FilterCase{"tovra_maps_macos=error,tovra_maps_macos::p2p=trace", Level::Trace, "tovra_maps_macos::p2p", true},
        FilterCase{"tovra_maps_macos=error,tovra_maps_macos::p2p=trace", Level::Warn, "tovra_maps_macos::storage",
                   false},
        FilterCase{"trace,tovra_maps_macos::storage=off", Level::Error, "tovra_maps_macos::storage", false},
        FilterCase{"trace,tovra_maps_macos::storage=off", Level::Trace, "tovra_maps_macos::routing", true},
        // A bare target means every level of that target.
        FilterCase{"tovra_maps_macos::routing", Level::Trace, "tovra_maps_macos::routing", true},
        FilterCase{"tovra_maps_macos::routing", Level::Error, "tovra_maps_macos::geocoding", false},
        // Levels are case-insensitive; an empty level after "=" means every level.
        FilterCase{"WARN", Level::Warn, "x", true}, FilterCase{"x=", Level::Trace, "x", true},
        // Malformed directives are ignored, the rest stays in force.
        FilterCase{"tovra_maps_macos=loud,info", Level::Info, "tovra_maps_macos", true},
        FilterCase{"a=b=c,debug", Level::Debug, "a", true},
        // Nothing usable left: errors only.
        FilterCase{"", Level::Error, "tovra_maps_macos", true}, FilterCase{"", Level::Warn, "tovra_maps_macos", false},
        FilterCase{"x=nonsense", Level::Error, "y", true}, FilterCase{" , ,", Level::Info, "y", false},
        // A later directive for the same target replaces the earlier one.
        FilterCase{"a=trace,a=warn", Level::Info, "a", false}));

TEST(LogFilter, MostVerboseLevelIsTheGlobalThreshold) {
  // The threshold is the loosest level among the directives: Debug here, although b alone stops at
  // Warn. An empty spec falls back to Error, while an explicit "off" stays Off and does not
  // trigger that fallback.
  EXPECT_EQ(Filter::parse("a=debug,b=warn").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("").max_level(), Level::Error);
  EXPECT_EQ(Filter::default_filter().max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
}

TEST(LogFilter, ReportsMalformedPartsAndKeepsTheRegex) {
  Filter bad_level = Filter::parse("a=loud");
  ASSERT_EQ(bad_level.problems.size(), 1u);
  // The problem text quotes the bad level, so a user can find it in a long spec.
  EXPECT_NE(bad_level.problems[0].find("loud"), std::string::npos);

  // The text after the slash becomes the regex and the text before it is still read as directives.
  Filter with_regex = Filter::parse("info/^Opening");
  EXPECT_TRUE(with_regex.problems.empty());
  ASSERT_TRUE(with_regex.regex.has_value());
  EXPECT_EQ(*with_regex.regex, "^Opening");

  // The open group and bracket do not compile. The regex stays unset and one problem is recorded,
  // but "info" still applies, so no message is lost to a broken pattern.
  Filter bad_regex = Filter::parse("info/([");
  EXPECT_FALSE(bad_regex.regex.has_value());
  EXPECT_EQ(bad_regex.problems.size(), 1u);
  EXPECT_TRUE(bad_regex.enabled(Level::Info, "t"));

  // A second slash is reported as a problem.
  Filter slashes = Filter::parse("info/a/b");
  EXPECT_FALSE(slashes.problems.empty());
}

// Runs body against a logger that writes to a temporary file and returns all the text that arrived
// there.
std::string capture(const Filter& filter, tovra::log::Colour colour,
                    const std::function<void(tovra::log::Logger&)>& body) {
  std::FILE* f = std::tmpfile();
  {
    // The inner scope destroys the logger before the file is read. The stream stays with this
    // function, which closes it at the end.
    tovra::log::Logger logger(filter, colour, f);
    body(logger);
  }
  // C requires a positioning call between writing and reading on the same stream; this one also
  // goes back to the first byte.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(Logger, RegexSelectsMessagesAndSurvivesHugeMessages) {
  // A run of a's can be split into "a" and "aa" in exponentially many ways, and the b at the end
  // of the huge message makes every split fail at "$". A backtracking matcher could run
  // practically forever or exhaust the stack on it. The test leaves open whether that message is
  // written.
  Filter f = Filter::parse("info/(a|aa)+$");
  std::string huge(2'000'000, 'a');
  huge.push_back('b');
  auto out = capture(f, tovra::log::Colour::Never, [&](auto& logger) {
    logger.write(Level::Info, "t", "aaaa");
    logger.write(Level::Info, "t", huge);  // must neither crash nor hang the process
    logger.write(Level::Info, "t", "zzz");
  });
  EXPECT_NE(out.find("INFO  t] aaaa\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("zzz"), std::string::npos);
}

TEST(Logger, ColouringFollowsTheStyleSetting) {
  Filter f = Filter::parse("info");
  auto plain =
      capture(f, tovra::log::Colour::Never, [](auto& l) { l.write(Level::Info, "tovra_maps_macos", "hello"); });
  auto coloured =
      capture(f, tovra::log::Colour::Always, [](auto& l) { l.write(Level::Info, "tovra_maps_macos", "hello"); });
  // Into a file: "auto" means plain.
  auto automatic =
      capture(f, tovra::log::Colour::Auto, [](auto& l) { l.write(Level::Info, "tovra_maps_macos", "hello"); });
  // 0x1b is the escape byte that starts a terminal colour sequence, so its presence or absence
  // tells whether colour was used.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(automatic.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("tovra_maps_macos] hello"), std::string::npos);
  EXPECT_EQ(tovra::log::parse_colour("always"), tovra::log::Colour::Always);
  EXPECT_EQ(tovra::log::parse_colour("never"), tovra::log::Colour::Never);
  // An unknown word falls back to Auto.
  EXPECT_EQ(tovra::log::parse_colour("sometimes"), tovra::log::Colour::Auto);
}

TEST(Logger, RejectedMessagesAreNeverFormatted) {
  int formatted = 0;
  tovra::log::install(std::make_unique<tovra::log::Logger>(Filter::parse("error"), tovra::log::Colour::Never, stderr));
  tovra::log::debug("tovra_maps_macos", "{}", Probe{&formatted});
  tovra::log::info("tovra_maps_macos", "{}", Probe{&formatted});
  // Error is the threshold, so both calls are refused by level, and the counter shows that this
  // happens before the argument is turned into text.
  EXPECT_EQ(formatted, 0);
  tovra::log::install(
      std::make_unique<tovra::log::Logger>(Filter::parse("nothing_matches=trace"), tovra::log::Colour::Never, stderr));
  // The level alone cannot refuse this record, because the one directive allows everything down to
  // trace. The target has to, since it does not match "nothing_matches", and that check must also
  // come before formatting.
  tovra::log::error("tovra_maps_macos", "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
}

}  // namespace
