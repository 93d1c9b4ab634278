/*
 * Converts JSON text straight to its normalized spelling, or tests that it already has it, in one
 * recursive pass over the bytes. Checker and Writer share the byte scanner, the UTF-8 stepper and
 * the number stepper, so both accept the same tokens. Checker only compares, while Writer copies
 * into a WrittenRecord, sorts members after the fact and notes where the top-level values lie. The
 * written_* readers then cut fields out of such text by looking for delimiters. They do not
 * validate, so their input must already have passed through one of the first two or through the
 * JSON writer.
 */
#include "framework/written_form.h"

#include <emmintrin.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tovra {

// Returns `end` when the whole range is plain. Both branches must agree on what plain means: 0x20
// to 0x7F except the quote and the backslash, so 0x7F itself counts as plain.
const unsigned char* skip_plain_string_bytes(const unsigned char* p, const unsigned char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A block is loaded only when 16 bytes remain, so nothing past `end` is read. The byte loop
  // below handles the tail of up to 15 bytes.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those beyond ASCII are negative: below 0x20 like the control characters.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(stop);
    // Bit n of the mask belongs to byte n, so the lowest set bit is the first stop. For a block
    // starting with abc" the mask has bit 3 set and the result is p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

namespace {

// One pass over the text, no value built: each token is checked against what the JSON writer
// would write for the value it stands for.
// Steps over one well-formed UTF-8 sequence of two to four bytes at `p` (no overlong form, no
// surrogate, nothing above U+10FFFF); false when there is none there.
bool skip_utf8_sequence(const unsigned char*& p, const unsigned char* end) {
  // The caller must make sure that `p` is before `end`, as the lead byte is read at once. On
  // failure `p` has not moved.
  unsigned char c = *p;
  ptrdiff_t left = end - p;
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (in(c, 0xC2, 0xDF)) {
    if (left < 2 || !cont(p[1])) return false;
    p += 2;
  } else if (in(c, 0xE0, 0xEF)) {
    if (left < 3 || !cont(p[2])) return false;
    // The second byte carries the special limits. After 0xE0 it must be at least 0xA0, or the
    // sequence would be overlong (E0 80 80 is refused); after 0xED it must be at most 0x9F, which
    // shuts out the surrogates U+D800 to U+DFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!in(p[1], lo, hi)) return false;
    p += 3;
  } else if (in(c, 0xF0, 0xF4)) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return false;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // pass U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!in(p[1], lo, hi)) return false;
    p += 4;
  } else {
    return false;
  }
  return true;
}

// Steps over a JSON number at `p`; false when the text there is not one. `fraction` tells whether
// it has a fraction or an exponent.
bool skip_number(const unsigned char*& p, const unsigned char* end, bool& fraction) {
  // Needs at least one byte at `p`. Unlike the UTF-8 step, this one may leave `p` moved on
  // failure, which is harmless because both callers then give up on the whole text.
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (*p == '-') ++p;
  if (p == end) return false;
  // A leading zero ends the integer part. For 01 the step succeeds after the 0, and the caller
  // fails on the 1, which is neither a separator nor the end.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p != end && digit(*p)) ++p;
  } else {
    return false;
  }
  fraction = false;
  if (p != end && *p == '.') {
    fraction = true;
    ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    fraction = true;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return false;
    while (p != end && digit(*p)) ++p;
  }
  return true;
}

// Byte order of two keys. Keys are short and mostly differ early, so a plain loop beats a call
// to memcmp here.
inline bool key_before(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so that bytes beyond ASCII sort after ASCII. This is also how
    // std::string compares, which keeps Checker's idea of order equal to the one Writer sorts by.
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  // When one key is a prefix of the other, the shorter comes first. Equal keys give false, and
  // Checker relies on that to refuse duplicates.
  return a.size() < b.size();
}

// Recursive descent with a single cursor, `p_`, which moves forward only. Each method expects the
// cursor on the first byte of its token and leaves it just past the token on success. After a
// false the position means nothing, and the check is over.
class Checker {
 public:
  Checker(std::string_view text, int max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), max_depth_(max_depth) {}

  // White space is not skipped anywhere in this class: a space where a value should start falls
  // through to number() and fails. The end test refuses anything after the value.
  bool whole() { return value(0) && p_ == end_; }

 private:
  // `depth` counts the containers already open. With max_depth 1, [1] passes, since its array has
  // depth 1, and [[1]] fails.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    // The length is compared first, so the view never reaches beyond the text.
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool object(int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Points either into the text being checked or into `previous_decoded`, depending on how the
    // last key was written, so keys without escapes need no copy.
    std::string_view previous;
    std::string previous_decoded, decoded;  // only for keys with escapes
    bool first = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const unsigned char* key_start = p_ + 1;
      bool escaped = false;
      if (!string(escaped)) return false;
      // string() has left the cursor past the closing quote, hence the p_ - 1 to get the bare key.
      std::string_view key(reinterpret_cast<const char*>(key_start), static_cast<size_t>(p_ - 1 - key_start));
      // A key with an escape sorts by its text, not by how it is written.
      if (escaped) {
        // The view is widened by one byte on each side to take in the quotes that written_string
        // expects. The result can be dereferenced unchecked because string() has just accepted
        // this very text.
        decoded = *written_string(std::string_view(reinterpret_cast<const char*>(key_start) - 1, key.size() + 2));
        key = decoded;
      }
      // Ascending and distinct, compared as the writer's map compares its keys (byte by byte).
      if (!first && !key_before(previous, key)) return false;
      if (escaped) {
        // The decoded key must outlive this round, as `decoded` is overwritten by the next escaped
        // key. `previous` is set again after the swap, because a short string keeps its characters
        // inside the object and a view taken before would show the wrong ones.
        previous_decoded.swap(decoded);
        previous = previous_decoded;
      } else {
        previous = key;
      }
      first = false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // The writer leaves every character as it is except the quote, the backslash and the control
  // characters; those it escapes in one way each.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      // Plain ASCII, the common case.
      p_ = skip_plain_string_bytes(p_, end_);
      // The text ended before the closing quote.
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (!utf8_sequence()) return false;
    }
  }

  bool escape() {
    // The cursor is on the backslash here. The two-character forms accepted below are those the
    // writer produces; an escaped slash is valid JSON but is written plain, so it is refused.
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    // Only control characters without a short form are written as \u00xx, in lower case.
    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    unsigned char hi = p_[4], lo = p_[5];
    if (hi != '0' && hi != '1') return false;
    int low;
    if (lo >= '0' && lo <= '9')
      low = lo - '0';
    else if (lo >= 'a' && lo <= 'f')
      low = lo - 'a' + 10;
    else
      return false;
    int code = (hi - '0') * 16 + low;
    // These five have the short forms \b, \t, \n, \f and \r, so their long form is never what the
    // writer gives.
    if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
    p_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence beyond ASCII, as the reader accepts it.
  bool utf8_sequence() { return skip_utf8_sequence(p_, end_); }

  bool number() {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    bool fraction = false;
    if (!skip_number(p_, end_, fraction)) return false;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    std::string_view text(first, static_cast<size_t>(last - first));
    if (!fraction) {
      // An integer is written back as it stands unless it is -0 (written 0) or too large for
      // the reader's integers (it becomes a floating-point number).
      if (text == "-0") return false;
      size_t digits = text.size() - (negative ? 1 : 0);
      // 18 digits are at most 999999999999999999, well below the 64-bit limits, so only longer
      // integers pay for a real conversion.
      if (digits < 19) return true;
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        return r.ec == std::errc() && r.ptr == last;
      }
      // Positive integers may use the full unsigned range, up to 18446744073709551615; negative
      // ones stop at the signed minimum.
      std::uint64_t v;
      auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last;
    }
    double v;
    auto r = std::from_chars(first, last, v);
    // A number out of range for a double, such as 1e400, is refused here, which hands the decision
    // to the caller's slow path.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
    char buffer[64];
    // The JSON library's own formatter is used, since its spelling is the one to match: 1.0 comes
    // back as 1.0 and passes, while 1.50 becomes 1.5 and 1e2 becomes 100.0, so both fail.
    // std::to_chars would write 1.0 as 1.
    char* written = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
    return text == std::string_view(buffer, static_cast<size_t>(written - buffer));
  }

  const unsigned char* p_;
  const unsigned char* end_;
  int max_depth_;
};

// Escapes a decoded code point the way the JSON writer does (ensure_ascii off).
void append_escaped(std::string& out, std::uint32_t cp) {
  // Takes one whole code point, with surrogate pairs already joined. It serves the output text;
  // decoded keys go through append_utf8 instead.
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    default:
      break;
  }
  if (cp < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
    return;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unlike append_escaped, this leaves quotes, backslashes and control characters raw, because a
// decoded key has to compare and be looked up by its real text.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80)
    out.push_back(static_cast<char>(cp));
  else
    append_escaped(out, cp);  // beyond ASCII nothing is escaped
}

// Returns -1 for a character that is no hex digit. Capitals are accepted because the input of
// Writer may use them.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a JSON value in its written form, one pass, no value built. Objects are written member
// by member and put in key order afterwards (the interface writes its records in its own order).
struct WriterMember {
  // The decoded key, used for sorting and for the record; the escaped spelling is in the output
  // range below.
  std::string key;
  size_t begin;        // the member ("key":value) in the output
  size_t value_begin;  // its value
  size_t end;
};
// One open object's members. Only the first `count` entries are current; those after it are left
// from earlier objects and kept so that their key buffers can be reused.
struct WriterLevel {
  std::vector<WriterMember> members;
  size_t count = 0;
};
// What a writer keeps between records of one thread, so that a record costs no allocations
// beyond its own text.
struct WriterScratch {
  std::vector<WriterLevel> levels;
  std::vector<size_t> order;
  std::string text;
  std::vector<WriterMember> placed;
};

// Follows the same descent as Checker but tolerates white space and other spellings, and appends
// the normalized text to `record.text` as it goes. The record is cleared at the start of a run,
// and after a failure it holds a partial result that must not be used.
class Writer {
 public:
  Writer(std::string_view text, WrittenRecord& record, int max_depth, bool members, WriterScratch& scratch)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        out_(record.text),
        record_(record),
        max_depth_(max_depth),
        members_(members),
        levels_(scratch.levels),
        order_(scratch.order),
        scratch_(scratch.text),
        placed_(scratch.placed) {
    // Sized before any level is in use: the levels stay where they are while the writer runs.
    if (levels_.size() < static_cast<size_t>(max_depth) + 2) levels_.resize(static_cast<size_t>(max_depth) + 2);
  }

  // Accepts white space on both sides but nothing else after the value.
  bool whole() {
    out_.clear();
    record_.members.clear();
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

  // One value at the start (white space before it allowed); how far it reached, or nothing.
  std::optional<size_t> first(const char* base) {
    out_.clear();
    record_.members.clear();
    skip_space();
    if (!value(0)) return std::nullopt;
    // The length counts leading white space but not what follows the value. For " 1,2" the answer
    // is 2, which leaves the caller at the comma.
    return static_cast<size_t>(reinterpret_cast<const char*>(p_) - base);
  }

 private:
  using Member = WriterMember;
  using Level = WriterLevel;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // Opening a container raises the depth by one, so a top-level object runs at depth 1, and
        // that is how object() recognizes it.
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    out_ += word;
    return true;
  }

  bool array(int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out_.push_back('[');
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_.push_back(',');
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out_.push_back(']');
      return true;
    }
  }

  bool object(int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out_.push_back('{');
    // Member text starts here, just after the brace. reorder() cuts the output back to this point
    // and must not touch what enclosing values have already written.
    const size_t start = out_.size();
    // One level per depth: while a value is being written, its enclosing objects still hold their
    // unfinished member lists in lower levels.
    Level& level = levels_[static_cast<size_t>(depth)];
    level.count = 0;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_.push_back('}');
      return true;
    }
    bool sorted = true;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      // Grows only when all old entries are in use. This happens before `m` is taken, since growth
      // could move the entries.
      if (level.count == level.members.size()) level.members.emplace_back();
      Member& m = level.members[level.count];
      m.begin = out_.size();
      // string() appends to the key, so what an earlier object left in the reused entry has to go
      // first.
      m.key.clear();
      if (!string(&m.key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_.push_back(':');
      skip_space();
      // `m` stays valid: deeper objects use other levels.
      m.value_begin = out_.size();
      if (!value(depth)) return false;
      // Taken after the value is complete, so it already reflects any sorting or dropping of
      // duplicates inside a nested object.
      m.end = out_.size();
      // A repeated key is not smaller than itself, so duplicates also clear `sorted` and reach
      // reorder(), which removes them. Input already in order skips that work.
      if (level.count > 0 && !(level.members[level.count - 1].key < m.key)) sorted = false;
      ++level.count;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_.push_back(',');
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    if (!sorted) reorder(level, start);
    // Comes after the sorting, because reorder() changes both the offsets and the count. Objects
    // inside a top-level array have depth 2 or more and are not recorded.
    if (depth == 1 && members_) {
      for (size_t i = 0; i < level.count; ++i) {
        const Member& m = level.members[i];
        record_.members.push_back({m.key, m.value_begin, m.end});
      }
    }
    out_.push_back('}');
    return true;
  }

  // Members in ascending key order; of a key given twice the last value stays, as with the
  // reader's map.
  void reorder(Level& level, size_t start) {
    // Works on buffers shared by all depths. That holds because the object's nested values are
    // finished by now and nothing in here recurses.
    order_.resize(level.count);
    for (size_t i = 0; i < level.count; ++i) order_[i] = i;
    // The sort has to be stable: equal keys then stay in input order, so the last of each run is
    // the one given last.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return level.members[a].key < level.members[b].key; });
    // For {"b":1,"a":2} the output so far is {"b":1,"a":2 with start 1. The member part is copied
    // aside, the output is cut back to the brace, and the members are appended again as
    // "a":2,"b":1.
    scratch_.assign(out_, start, std::string::npos);
    out_.resize(start);
    size_t kept = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      // Skips a member when the next one has the same key, which leaves the last of the run. The
      // commas are written anew, so a dropped member leaves no gap.
      if (i + 1 < order_.size() && level.members[order_[i]].key == level.members[order_[i + 1]].key) continue;
      Member& m = level.members[order_[i]];
      if (kept > 0) out_.push_back(',');
      size_t begin = out_.size();
      out_.append(scratch_, m.begin - start, m.end - m.begin);
      if (placed_.size() <= kept) placed_.emplace_back();
      Member& p = placed_[kept++];
      p.key.swap(m.key);
      p.begin = begin;
      // The distance from member start to value does not change, only the start does. In the
      // example above, a moves from 7 to 1, so its value moves from 11 to 5.
      p.value_begin = begin + (m.value_begin - m.begin);
      p.end = begin + (m.end - m.begin);
    }
    level.count = kept;
    // Swapped rather than copied, so the strings and their buffers stay in circulation between the
    // two lists.
    for (size_t i = 0; i < kept; ++i) std::swap(level.members[i], placed_[i]);
  }

  // A string, written as the writer writes it; `decoded` gets its text when given.
  bool string(std::string* decoded) {
    ++p_;
    out_.push_back('"');
    for (;;) {
      // Each round copies one plain run in bulk and then handles the single character that stopped
      // it.
      const unsigned char* run = p_;
      p_ = skip_plain_string_bytes(p_, end_);
      if (p_ != run) {
        out_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
        if (decoded) decoded->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      }
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        out_.push_back('"');
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        std::uint32_t cp;
        if (!escape(cp)) return false;
        append_escaped(out_, cp);
        if (decoded) append_utf8(*decoded, cp);
        continue;
      }
      const unsigned char* seq = p_;
      if (!utf8_sequence()) return false;
      out_.append(reinterpret_cast<const char*>(seq), static_cast<size_t>(p_ - seq));
      if (decoded) decoded->append(reinterpret_cast<const char*>(seq), static_cast<size_t>(p_ - seq));
    }
  }

  // Reads exactly four digits and does not move the cursor; the caller steps over them. `value`
  // may be partly filled when the answer is false.
  bool hex4(const unsigned char* at, std::uint32_t& value) {
    if (end_ - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(at[i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool escape(std::uint32_t& cp) {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = 0x08;
        break;
      case 'f':
        cp = 0x0C;
        break;
      case 'n':
        cp = 0x0A;
        break;
      case 'r':
        cp = 0x0D;
        break;
      case 't':
        cp = 0x09;
        break;
      case 'u': {
        if (!hex4(p_ + 2, cp)) return false;
        p_ += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        return true;
      }
      default:
        return false;
    }
    p_ += 2;
    return true;
  }

  bool utf8_sequence() { return skip_utf8_sequence(p_, end_); }

  bool number() {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    bool fraction = false;
    if (!skip_number(p_, end_, fraction)) return false;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    std::string_view text(first, static_cast<size_t>(last - first));
    if (!fraction) {
      // The JSON reader takes this as the integer zero, which has no sign when written. -0.0 is a
      // floating-point number and goes the other way, keeping its sign.
      if (text == "-0") {
        out_.push_back('0');
        return true;
      }
      size_t digits = text.size() - (negative ? 1 : 0);
      bool fits = digits < 19;
      if (!fits && negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        fits = r.ec == std::errc() && r.ptr == last;
      } else if (!fits) {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        fits = r.ec == std::errc() && r.ptr == last;
      }
      if (fits) {
        out_ += text;
        return true;
      }
      // Beyond the reader's integers: it reads a floating-point number.
    }
    // Reached by fractions, exponents and oversized integers. 18446744073709551616, one more than
    // the unsigned maximum, comes out as 1.8446744073709552e+19.
    double v;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
    char buffer[64];
    char* written = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, static_cast<size_t>(written - buffer));
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  // Refers to the record's own text, so the offsets in its members are positions in this string.
  std::string& out_;
  WrittenRecord& record_;
  int max_depth_;
  bool members_;
  std::vector<Level>& levels_;
  std::vector<size_t>& order_;
  std::string& scratch_;
  std::vector<Member>& placed_;
};

}  // namespace

bool is_written_form(std::string_view text, int max_depth) { return Checker(text, max_depth).whole(); }

bool write_in_written_form(std::string_view text, WrittenRecord& record, int max_depth, bool members) {
  // Kept per thread, so concurrent calls need no lock. Its buffers grow to the largest record seen
  // and stay allocated until the thread ends.
  thread_local WriterScratch scratch;
  return Writer(text, record, max_depth, members, scratch).whole();
}

std::optional<size_t> write_first_in_written_form(std::string_view text, WrittenRecord& record, int max_depth) {
  thread_local WriterScratch scratch;
  // Members are always collected here, as this form exists for reading fields from each element.
  return Writer(text, record, max_depth, true, scratch).first(text.data());
}

// A linear search by decoded key. The view points into `text` and is good only until the record is
// changed or written again. A record written with `members` false finds nothing.
std::optional<std::string_view> WrittenRecord::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return value_of(m);
  return std::nullopt;
}

bool append_written_string(std::string& out, std::string_view value) {
  // Only the opening quote and the length are tested; the last character is taken to be the
  // closing quote. The test comes before any append, so a refusal leaves `out` as it was.
  if (value.size() < 2 || value.front() != '"') return false;
  std::string_view body = value.substr(1, value.size() - 2);
  size_t escape = body.find('\\');
  // Most strings have no escape and are appended in one piece; otherwise the part before the first
  // backslash is.
  if (escape == std::string_view::npos) {
    out.append(body);
    return true;
  }
  out.append(body.substr(0, escape));
  for (size_t i = escape; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    // Relies on the written form, where a backslash is followed by its complete escape.
    char e = body[++i];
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
      case 'u':  // only \u00xx is written
        out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(body[i + 3])) * 16 +
                                        hex_value(static_cast<unsigned char>(body[i + 4]))));
        i += 4;
        break;
      default:
        out.push_back(e);
        break;  // the quote and the backslash
    }
  }
  return true;
}

std::optional<std::string> written_string(std::string_view value) {
  std::string out;
  if (!append_written_string(out, value)) return std::nullopt;
  return out;
}

namespace {
// Filters out what std::from_chars would take for a double but JSON has no number for, such as inf
// or nan.
bool is_number_start(std::string_view value) {
  return !value.empty() && (value.front() == '-' || (value.front() >= '0' && value.front() <= '9'));
}
}  // namespace

std::optional<std::int64_t> written_integer(std::string_view value) {
  if (!is_number_start(value)) return std::nullopt;
  const bool negative = value.front() == '-';
  // The sign does not count as a digit, so -999999999999999999 still takes the quick way.
  if (value.size() - (negative ? 1 : 0) <= 18) {
    // Up to 18 digits fit without a check; any other character makes it no integer.
    std::int64_t v = 0;
    for (size_t i = negative ? 1 : 0; i < value.size(); ++i) {
      char c = value[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
  }
  if (value.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  // Signed only: an integer from 9223372036854775808 up is valid in the written form but gives
  // nothing here.
  std::int64_t v;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return v;
}

// Integers are accepted too, rounded to the nearest double when they need more than 53 bits:
// 9007199254740993 reads as 9007199254740992.
std::optional<double> written_number(std::string_view value) {
  if (!is_number_start(value)) return std::nullopt;
  double v;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return v;
}

namespace {

// Where the written value starting at `at` ends.
size_t written_value_end(std::string_view text, size_t at) {
  // Tracks nesting by counting brackets of both kinds together, without checking that they match.
  // In {"a":[1,2],"b":3} starting at 5, the array ends at 10, the position of the comma after it.
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = base + text.size();
  int depth = 0;
  size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      for (;;) {
        i = static_cast<size_t>(skip_plain_string_bytes(base + i, end) - base);
        if (i >= text.size()) return text.size();
        if (text[i] == '"') break;
        // An escape is skipped as a pair, so an escaped quote does not end the string. A byte
        // beyond ASCII is stepped over singly. Brackets and commas inside strings never reach the
        // tests below.
        i += text[i] == '\\' ? 2 : 1;
      }
      ++i;
      if (depth == 0) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      // At depth 0 a closing bracket belongs to the enclosing container, so a number or literal
      // ends just before it.
      if (depth == 0) return i;
      --depth;
      ++i;
      if (depth == 0) return i;
    } else if (c == ',' || c == ':') {
      if (depth == 0) return i;
      ++i;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

// Walks key by key and steps over the values in between, without decoding or allocating. The
// answer is a view into `object`, so it lives no longer than that text.
std::optional<std::string_view> written_member(std::string_view object, std::string_view key) {
  if (object.size() < 2 || object.front() != '{') return std::nullopt;
  size_t i = 1;
  while (i < object.size() && object[i] == '"') {
    size_t key_end = written_value_end(object, i);
    // `i` is on the opening quote and `key_end` just past the closing one. With i = 1 and key_end
    // = 4 the key is the single character at 2.
    std::string_view found = object.substr(i + 1, key_end - i - 2);
    size_t value_begin = key_end + 1;  // past the ':'
    size_t value_end = written_value_end(object, value_begin);
    if (found == key) return object.substr(value_begin, value_end - value_begin);
    if (value_end >= object.size() || object[value_end] != ',') break;
    i = value_end + 1;
  }
  return std::nullopt;
}

// An empty array gives an empty list, which is different from the nothing given for a value that
// is no array. The elements are views into `array`.
std::optional<std::vector<std::string_view>> written_elements(std::string_view array) {
  if (array.size() < 2 || array.front() != '[') return std::nullopt;
  std::vector<std::string_view> elements;
  size_t i = 1;
  while (i < array.size() && array[i] != ']') {
    size_t end = written_value_end(array, i);
    elements.push_back(array.substr(i, end - i));
    if (end >= array.size() || array[end] != ',') break;
    i = end + 1;
  }
  return elements;
}

// Compares the raw text, so null and the quoted string "true" both give nothing.
std::optional<bool> written_flag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

void append_written_form(std::string& out, const OrderedJson& value) {
  // The -1 asks for no line breaks or indentation, and false keeps characters beyond ASCII
  // unescaped. The replace handler turns malformed UTF-8 into U+FFFD, where the library's default
  // would throw.
  out += value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tovra
