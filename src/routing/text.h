#pragma once
// Unicode text helpers shared by the routing and address listings: full case mappings (one
// character may map to several, as ß to SS) and display-name capitalisation.
#include <string>
#include <string_view>

namespace tovra::routing {

// Full Unicode lower- and upper-case mappings, independent of any locale. Invalid UTF-8 is
// read as U+FFFD.
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

// Splits at runs of Unicode white space, upper-cases the first character of each word (full
// mapping), leaves the rest of the word as it is, and joins the words with single spaces.
std::string capitalize_words(std::string_view text);

// `text` with every occurrence of `what` taken out.
std::string remove_all(std::string_view text, std::string_view what);

}  // namespace tovra::routing
