/*
 * Checks the per-run key that is written into page scripts in place of a placeholder and later
 * compared with what a caller presents. The tests learn a key's value by filling a text that is
 * nothing but the placeholder.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>

#include "framework/invoke_key.h"

namespace tovra {
namespace {

// The key as the page scripts receive it.
std::string key_of(const InvokeKey& key) { return key.fill(std::string(InvokeKey::kPlaceholder)); }

TEST(InvokeKey, FillsEveryPlaceholderWithOneFreshKey) {
  auto key = InvokeKey::generate();
  std::string value = key_of(key);
  EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]{32}"))) << value;

  std::string script = "var a='__TOVRA_INVOKE_KEY__'; var b=\"__TOVRA_INVOKE_KEY____TOVRA_INVOKE_KEY__\";";
  // Two placeholders stand back to back in the script, so the replacement must go on directly
  // after the text it has just put in.
  EXPECT_EQ(key.fill(script), "var a='" + value + "'; var b=\"" + value + value + "\";");
  EXPECT_EQ(key.fill("no placeholder here"), "no placeholder here");

  // Every run has its own.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(key_of(InvokeKey::generate()));
  EXPECT_EQ(seen.size(), 64u);
}

TEST(InvokeKey, MatchesOnlyTheWholeKey) {
  auto key = InvokeKey::generate();
  std::string value = key_of(key);
  EXPECT_TRUE(key.matches(value));
  std::string flipped = value;
  // Changes the last character alone, and to another valid hex digit, so a comparison that stops
  // early or checks just the form would be caught.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = value;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {std::string(), value.substr(0, 31), value + "0", flipped,
                                   std::string(InvokeKey::kPlaceholder), key_of(InvokeKey::generate())})
    EXPECT_FALSE(key.matches(wrong)) << wrong;
  // A key made up of digits alone has no letters to raise; its upper-case form is the key itself
  // and would rightly match.
  if (upper != value) {
    EXPECT_FALSE(key.matches(upper));
  }
}

}  // namespace
}  // namespace tovra
