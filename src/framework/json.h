#pragma once
// JSON for every subsystem: nlohmann::json (objects sort their keys) and ordered_json (keeps
// insertion order, for answers whose member order is fixed).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace tovra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from outside input; deeper documents are refused while they are read,
// so hostile input cannot exhaust the stack or build a tree it would take long to free.
inline constexpr int kMaxJsonDepth = 128;

// Parses outside input with the depth limit. The error names what went wrong.
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);
Result<OrderedJson> parse_ordered_json(std::string_view text, int max_depth = kMaxJsonDepth);

// As parse_json, but stricter where the parser is lenient: a key given twice in one object is
// damage ("duplicate field `k`"; the parser would keep the last value silently), and the text
// must be one JSON value with only white space around it (no byte-order mark before it).
// Records from the network and from our own files are read this way.
Result<Json> parse_strict_json(std::string_view text);

// The same value as ordered JSON, its objects keeping ascending key order; moves what it can, so
// a large answer is not copied twice.
OrderedJson to_ordered(Json&& value);

// Nesting depth of a document (scalars are 0).
int json_depth(const Json& value);

// How serde-style messages describe a value: `integer `5``, `string "x"`, `map`, ...
std::string describe_json_value(const Json& value);

// A pull reader over one JSON text, for messages of which only a few members matter and whose
// other members may be large: it checks the whole text as strictly as parse_strict_json does
// (grammar, UTF-8, escapes, numbers the parser could hold, depth; no byte-order mark) but builds
// nothing, and hands out a string as the piece of the text between its quotes, so a long string
// is never copied byte by byte. Any failure makes every later call answer false.
//
//   JsonScanner in(text);
//   if (!in.begin_object()) ...;
//   std::string key;
//   while (in.next_member(key)) { if (key == "a") in.read_string(raw); else in.skip_value(); }
//   if (!in.finish()) ...;   // the text was not one valid JSON value
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text, int max_depth = kMaxJsonDepth) : text_(text), max_depth_(max_depth) {}

  enum class Kind { object, array, string, number, boolean, null, invalid };

  // The kind of the next value, without consuming it.
  Kind peek();
  // Consumes the next value whole, checking it.
  bool skip_value();
  // A string value: `raw` is its text between the quotes, escapes undone by decode_string.
  bool read_string(std::string_view& raw);
  // A string value, decoded.
  bool read_string(std::string& out);
  bool read_bool(bool& out);

  // Enters an object; then next_member answers each member's key (decoded) until it answers
  // false at the object's end or on a failure. The member's value must be consumed before the
  // next call.
  bool begin_object();
  bool next_member(std::string& key);

  // True when nothing failed and only white space follows the value read.
  bool finish();
  bool failed() const { return failed_; }

  // Appends the decoded form of a string's raw text (as read_string answered it) to `out`.
  static void decode_string(std::string_view raw, std::string& out);

 private:
  bool fail();
  void skip_space();
  bool scan_string(std::string_view& raw);
  bool scan_number();
  bool scan_literal(std::string_view word);
  bool enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  bool failed_ = false;
  // Per open container: whether a member or element has been read in it yet.
  std::vector<char> open_;
};

}  // namespace tovra
