#pragma once
// JSON for every subsystem: nlohmann::json (objects sort their keys) and ordered_json (keeps
// insertion order, for answers whose member order is fixed).
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace tovra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from outside input; deeper documents are refused before they are
// built, so hostile input cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses outside input with the depth limit. The error names what went wrong.
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);
Result<OrderedJson> parse_ordered_json(std::string_view text, int max_depth = kMaxJsonDepth);

// As parse_json, but a key given twice in one object is damage ("duplicate field `k`"): the
// parser would otherwise keep the last value silently. Records from the network are read this way.
Result<Json> parse_strict_json(std::string_view text);

// The same value as ordered JSON, its objects keeping ascending key order; moves what it can, so
// a large answer is not copied twice.
OrderedJson to_ordered(Json&& value);

// Nesting depth of a document (scalars are 0).
int json_depth(const Json& value);

// How serde-style messages describe a value: `integer `5``, `string "x"`, `map`, ...
std::string describe_json_value(const Json& value);

}  // namespace tovra
