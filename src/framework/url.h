#pragma once
#include <string>
#include <string_view>

namespace tovra {

// Decodes %XX escapes only: a "%" not followed by two hex digits stays as it is, and "+" is a
// plus sign, not a space.
std::string percent_decode(std::string_view text);

}  // namespace tovra
