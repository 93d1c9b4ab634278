/*
 * Turns JSON text into nlohmann trees, converts and describes such trees, and scans text step by
 * step without building one. The parse functions share parse_any, which feeds parser events to a
 * builder that limits nesting. The scanner is driven by its caller: peek tells what comes next, a
 * read, skip or begin call consumes it, next_member walks an open object, and finish accepts only
 * white space after the end. Its methods share a position, a stack of open containers and a
 * failure flag; once that flag is set, later reads fail too.
 */
#include "framework/json.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace tovra {
namespace {

// Builds the tree as nlohmann's own DOM reader does, but counts the nesting as it goes, so a
// document too deep is refused at the first level too many (no pre-scan of the whole text), and
// can refuse a key given twice in one object.
template <class J>
class BoundedDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedDomBuilder(J& root, int max_depth, std::string_view depth_error, bool refuse_duplicates)
      : root_(root), max_depth_(max_depth), depth_error_(depth_error), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return put(J::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  // Creates the member at once and remembers its slot for the value event that follows. Without
  // duplicate refusal, a repeated key finds the existing slot, so the later value replaces the
  // earlier one.
  bool key(string_t& name) {
    auto& object = *open_.back();
    if (refuse_duplicates_ && object.contains(name)) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    member_ = &object[name];
    return true;
  }

  // The parser calls this for errors it finds itself. When a handler here returns false, parsing
  // just stops, so a message set by key() or open() is not overwritten.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores a value where the parse currently stands and returns its address: the root when nothing
  // is open, the end of an open array, or the slot key() prepared.
  template <class V>
  J* put(V&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J& container = *open_.back();
    if (container.is_array()) {
      auto& array = *container.template get_ptr<typename J::array_t*>();
      array.emplace_back(std::forward<V>(value));
      return &array.back();
    }
    *member_ = J(std::forward<V>(value));
    return member_;
  }

  // The check comes before the container is stored. With a limit of 2, "[[1]]" passes and the
  // third bracket of "[[[" is refused.
  bool open(J&& empty) {
    if (static_cast<int>(open_.size()) >= max_depth_) {
      error_ = std::string(depth_error_);
      return false;
    }
    open_.push_back(put(std::move(empty)));
    return true;
  }

  J& root_;
  int max_depth_;
  // A view, not a copy: the text must outlive the builder. A temporary passed to parse_any lives
  // until that call's full expression ends, which is long enough.
  std::string_view depth_error_;
  bool refuse_duplicates_;
  // Containers being filled, outermost first. The pointers stay valid because a parent gets no new
  // element while a child is open; its storage can move only after the child was popped.
  std::vector<J*> open_;
  // Slot of the latest key. Nested objects overwrite it, which does no harm: the outer object gets
  // another key event before its next value.
  J* member_ = nullptr;
  std::string error_;
};

template <class J>
Result<J> parse_any(std::string_view text, int max_depth, std::string_view depth_error, bool refuse_duplicates) {
  J root;
  BoundedDomBuilder<J> builder(root, max_depth, depth_error, refuse_duplicates);
  // The two flags demand that the whole text is consumed and that comments are errors.
  if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false))
    return fail(builder.error());
  return root;
}

std::string depth_error(int max_depth) { return fmt::format("JSON nested deeper than {} levels", max_depth); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<Json> parse_json(std::string_view text, int max_depth) {
  return parse_any<Json>(text, max_depth, depth_error(max_depth), false);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, int max_depth) {
  return parse_any<OrderedJson>(text, max_depth, depth_error(max_depth), false);
}

Result<Json> parse_strict_json(std::string_view text) {
  // The parser skips a byte-order mark; a body must be one JSON value with only white space around it.
  if (text.starts_with(kByteOrderMark))
    return fail(std::string("syntax error at line 1, column 1: a byte-order mark is not JSON"));
  // Unlike the other two parsers, this one refuses repeated keys and has a fixed depth limit and
  // message.
  return parse_any<Json>(text, kMaxJsonDepth, "recursion limit exceeded", true);
}

// Rebuilds the tree recursively, moving strings and binary data out of the source, so the source
// must not be used for its content afterwards. Object keys are const in the source map and are
// therefore copied.
OrderedJson to_ordered(Json&& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      auto& target = *out.get_ptr<OrderedJson::object_t*>();
      auto& source = *value.get_ptr<Json::object_t*>();
      target.reserve(source.size());
      // The keys are unique and sorted already: append without the ordered map's look-ups.
      for (auto& [key, child] : source) target.emplace_back(key, to_ordered(std::move(child)));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      auto& target = *out.get_ptr<OrderedJson::array_t*>();
      auto& source = *value.get_ptr<Json::array_t*>();
      target.reserve(source.size());
      for (auto& child : source) target.push_back(to_ordered(std::move(child)));
      return out;
    }
    case Json::value_t::string:
      return OrderedJson(std::move(*value.get_ptr<std::string*>()));
    case Json::value_t::binary:
      return OrderedJson(std::move(*value.get_ptr<Json::binary_t*>()));
    // Null, booleans and numbers hold no heap data, so a plain converting copy is enough.
    default:
      return OrderedJson(value);
  }
}

// Counts container levels: a scalar is 0, "[]" is 1 and "[[1]]" is 2, the same counting the
// parser's limit uses.
int json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
  return deepest + 1;
}

// Words a value for error messages: scalars are shown with their content, containers only by kind.
// Strings are printed in fmt's debug form, quoted and escaped, so control characters do not reach
// the message raw.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {:?}", value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "value";
}

// ---- JsonScanner ----

namespace {

// These marks are pushed on the scanner's stack. The fresh one tells next_member that no comma is
// due yet; after the first key it becomes the ordinary object mark.
constexpr char kObjectFresh = 'o';  // an object no member of which has been read yet
constexpr char kObject = 'O';
constexpr char kArray = 'a';

// The first byte at or after `i` that ends a plain run inside a string: a quote, a backslash, a
// control character or a byte outside ASCII.
std::size_t plain_run_end(const char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Only full blocks of 16 are loaded, so nothing past the end is read; the byte loop below
  // handles the rest, or the whole text without SSE2.
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 up are negative, so one test finds controls and non-ASCII.
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: a mask of
    // 0b100000 gives i + 5.
    if (int mask = _mm_movemask_epi8(hit))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  // Tests the byte's presence before reading it, so a sequence cut off by the end of the text
  // yields 0. The first byte is read unchecked: the caller must have at least one. The narrower
  // bounds passed below exclude the forbidden forms, such as ED A0 80, which would be surrogate
  // U+D800.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at `p`, or -1.
long hex4(std::string_view text, std::size_t at) {
  // Rejects an escape cut short by the end of the text before any digit is read. "00e9" gives 233.
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int digit = hex_value(text[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Encodes in one to four bytes by size: U+20AC becomes E2 82 AC. The code must not be a surrogate,
// which scan_string and the pairing in decode_string ensure.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The flag is not cleared here, so a caller may run several reads and find the failure at the end.
// Returning false lets callers write "return fail()".
bool JsonScanner::fail() {
  failed_ = true;
  return false;
}

void JsonScanner::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Checks the depth and steps over the opening bracket, but leaves pushing the mark to the caller,
// which knows which mark it needs.
bool JsonScanner::enter() {
  if (static_cast<int>(open_.size()) >= max_depth_) return fail();
  ++pos_;
  return true;
}

// Validates a string and hands back what lies between the quotes, escapes still undecoded, as a
// view into the text. The position moves past the closing quote only on success.
bool JsonScanner::scan_string(std::string_view& raw) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  if (pos_ >= n || p[pos_] != '"') return fail();
  std::size_t i = pos_ + 1;
  for (;;) {
    i = plain_run_end(p, i, n);
    if (i >= n) return fail();
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= n) return fail();
      char e = p[i + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e != 'u') return fail();
      long code = hex4(text_, i + 2);
      // A low surrogate may appear only as the second half of a pair, so one met here is an error.
      if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return fail();
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (i + 7 >= n || p[i + 6] != '\\' || p[i + 7] != 'u') return fail();
        long low = hex4(text_, i + 8);
        // A malformed escape gives -1, which this range test refuses as well.
        if (low < 0xDC00 || low > 0xDFFF) return fail();
        i += 12;
      } else {
        i += 6;
      }
      continue;
    }
    if (c < 0x20) return fail();
    std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(p + i), n - i);
    if (length == 0) return fail();
    i += length;
  }
  raw = text_.substr(pos_ + 1, i - pos_ - 1);
  pos_ = i + 1;
  return true;
}

// Follows the JSON number grammar and stops at the first character that does not belong. In "01"
// it stops after the zero, and the leftover digit then fails where a comma, bracket or end is
// expected.
bool JsonScanner::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  if (i >= n) return fail();
  if (text_[i] == '0') {
    ++i;
  } else if (text_[i] >= '1' && text_[i] <= '9') {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return fail();
  }
  bool whole = true;
  if (i < n && text_[i] == '.') {
    whole = false;
    ++i;
    if (i >= n || !is_digit(text_[i])) return fail();
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    whole = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !is_digit(text_[i])) return fail();
    while (i < n && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  // The parser refuses a number it can hold only as an infinite double; an integer of up to 19
  // digits always fits.
  std::string_view number = text_.substr(start, i - start);
  // The size includes a minus sign. Nineteen nines still fit an unsigned 64-bit integer, so the
  // conversion below is needed only for longer or non-whole numbers.
  if (whole && number.size() <= 19) return true;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc::result_out_of_range) return true;
  // Out of range: too large fails, too small (it reads as zero) passes. Decide by the decimal
  // exponent of the first significant digit.
  std::size_t k = number[0] == '-' ? 1 : 0;
  long long lead = 0;  // exponent of the first significant digit before the written exponent
  bool found = false;
  long long integer_digits = 0;
  for (; k < number.size() && is_digit(number[k]); ++k) {
    if (found)
      ++integer_digits;
    else if (number[k] != '0')
      found = true;
  }
  if (found) {
    // Digits after the first significant one: "120" gives 2, as in 1.2e2.
    lead = integer_digits;
  } else if (k < number.size() && number[k] == '.') {
    long long zeros = 0;
    for (++k; k < number.size() && number[k] == '0'; ++k) ++zeros;
    // Zeros after the point push the first significant digit further down: "0.0012" has two,
    // giving -3.
    lead = -(zeros + 1);
  }
  long long exponent = 0;
  if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    std::size_t d = e + 1;
    bool negative = false;
    if (d < number.size() && (number[d] == '+' || number[d] == '-')) negative = number[d++] == '-';
    // Capped so that a very long written exponent cannot overflow; the cap is far beyond what a
    // double can hold either way.
    for (; d < number.size(); ++d) exponent = std::min(exponent * 10 + (number[d] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // The number is known to be out of range, so its exponent is far from zero and the sign decides.
  // "0.0012e400" gives 397 and fails; "1e-400" gives -400 and passes.
  if (lead + exponent > 0) return fail();
  return true;
}

// Compares just the word's own length. Something like "truex" passes here and fails at the next
// structural check.
bool JsonScanner::scan_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

// Looks at the first character after white space without consuming it, leaving the position
// exactly on it; callers rely on that. The kind is only a forecast, as the value itself is not
// validated yet.
JsonScanner::Kind JsonScanner::peek() {
  if (failed_) return Kind::invalid;
  skip_space();
  if (pos_ >= text_.size()) return Kind::invalid;
  switch (text_[pos_]) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::number;
    default:
      return Kind::invalid;
  }
}

// Validates and passes over one whole value with a loop and the shared stack instead of recursion,
// so deep nesting does not use up the call stack. What follows the value, such as a comma, is left
// for the caller.
bool JsonScanner::skip_value() {
  if (failed_) return false;
  // Containers the caller already has open lie below this mark; the value is complete when the
  // stack is back at this height.
  const std::size_t base = open_.size();
  // A member's key and colon, after which its value follows.
  auto key_and_colon = [&] {
    std::string_view raw;
    skip_space();
    if (!scan_string(raw)) return false;
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
    ++pos_;
    return true;
  };
  for (;;) {
    // One value; a container is entered and its first member or element follows.
    switch (peek()) {
      case Kind::object:
      case Kind::array: {
        const bool object = text_[pos_] == '{';
        if (!enter()) return false;
        // The ordinary object mark is used because the first key is read right here, not by
        // next_member.
        open_.push_back(object ? kObject : kArray);
        skip_space();
        // An empty container ends at once and counts as a finished value. This is the only place
        // where a closing bracket may directly follow the opening one.
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          open_.pop_back();
          break;
        }
        if (object && !key_and_colon()) return false;
        continue;
      }
      case Kind::string: {
        std::string_view raw;
        if (!scan_string(raw)) return false;
        break;
      }
      case Kind::number:
        if (!scan_number()) return false;
        break;
      case Kind::boolean:
        if (!scan_literal(text_[pos_] == 't' ? "true" : "false")) return false;
        break;
      case Kind::null:
        if (!scan_literal("null")) return false;
        break;
      case Kind::invalid:
        return fail();
    }
    // After a value: close what ends here, or go on to the next member or element.
    for (;;) {
      // A scalar outside any container entered here returns at once. Inside "[1,[2]]", the inner
      // bracket closes one level and the loop runs again for the outer.
      if (open_.size() == base) return true;
      skip_space();
      if (pos_ >= text_.size()) return fail();
      const bool object = open_.back() != kArray;
      char c = text_[pos_++];
      if (c == ',') {
        // After a comma a key or value must follow, so "[1,]" fails in peek and a trailing comma
        // in an object fails on the missing key.
        if (object && !key_and_colon()) return false;
        break;
      }
      if (c != (object ? '}' : ']')) return fail();
      open_.pop_back();
    }
  }
}

bool JsonScanner::read_string(std::string_view& raw) {
  if (peek() != Kind::string) return fail();
  return scan_string(raw);
}

// Replaces the content of `out` with the decoded text; on failure `out` is left as it was.
bool JsonScanner::read_string(std::string& out) {
  std::string_view raw;
  if (!read_string(raw)) return false;
  out.clear();
  decode_string(raw, out);
  return true;
}

bool JsonScanner::read_bool(bool& out) {
  if (peek() != Kind::boolean) return fail();
  // Set from the first letter before the word is verified, so `out` means something only when true
  // is returned.
  out = text_[pos_] == 't';
  return scan_literal(out ? "true" : "false");
}

bool JsonScanner::begin_object() {
  if (peek() != Kind::object) return fail();
  if (!enter()) return false;
  open_.push_back(kObjectFresh);
  return true;
}

// Steps to the next member and leaves the position at its value, which the caller must read or
// skip before calling again. False means either the object's end or a failure; finish() tells them
// apart, since it fails after any error.
bool JsonScanner::next_member(std::string& key) {
  if (failed_ || open_.empty() || open_.back() == kArray) return fail();
  skip_space();
  if (pos_ >= text_.size()) return fail();
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  // Every member but the first needs a comma before it. After that comma a key is required, so a
  // closing brace there is an error.
  if (open_.back() == kObject) {
    if (c != ',') return fail();
    ++pos_;
    skip_space();
  }
  open_.back() = kObject;
  std::string_view raw;
  if (!scan_string(raw)) return false;
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  key.clear();
  decode_string(raw, key);
  return true;
}

// Also fails while an object is still open, so each one begun must be walked until next_member has
// seen its closing brace.
bool JsonScanner::finish() {
  if (failed_ || !open_.empty()) return fail();
  skip_space();
  return pos_ == text_.size() || fail();
}

// Appends the decoded form of `raw` to `out`, copying the stretches between backslashes whole.
// `raw` must have passed scan_string: escapes are not checked again, and the reads after a
// backslash rely on their being complete.
void JsonScanner::decode_string(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const void* found = std::memchr(raw.data() + i, '\\', raw.size() - i);
    std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - raw.data()) : raw.size();
    out.append(raw.data() + i, stop - i);
    if (stop >= raw.size()) break;
    char e = raw[stop + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto code = static_cast<std::uint32_t>(hex4(raw, stop + 2));
        if (code >= 0xD800 && code <= 0xDBFF) {
          auto low = static_cast<std::uint32_t>(hex4(raw, stop + 8));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i = stop + 12;
        } else {
          i = stop + 6;
        }
        append_utf8(out, code);
        continue;
      }
      default:
        out.push_back(e);
        break;  // '"', '\\' and '/'
    }
    i = stop + 2;
  }
}

}  // namespace tovra
