/*
 * Decodes UTF-8 into ICU's UTF-16 strings, works on those and encodes the result back. The case
 * mappings use the root locale, so the machine's language settings cannot change a result. Removal
 * alone skips ICU and compares raw bytes.
 */
#include "routing/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace tovra::routing {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string capitalize_words(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  std::vector<icu::UnicodeString> words;
  icu::UnicodeString word;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // Some characters take two UTF-16 units; stepping by the length keeps the index off the middle
    // of a pair.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // Skipping empty words drops leading and repeated white space, and guarantees a first
      // character to read below.
      if (!word.isEmpty()) words.push_back(word);
      word.remove();
    } else {
      word.append(c);
    }
  }
  if (!word.isEmpty()) words.push_back(word);

  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w) out.push_back(' ');
    const icu::UnicodeString& one = words[w];
    int32_t first_len = U16_LENGTH(one.char32At(0));
    icu::UnicodeString first(one, 0, first_len);
    first.toUpper(icu::Locale::getRoot());
    out += to_utf8(first);
    out += to_utf8(icu::UnicodeString(one, first_len));
  }
  return out;
}

// One pass: the search resumes after each hit, so text joined by a removal is not examined again;
// taking "ab" out of "aabb" leaves "ab".
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(what, pos)) != std::string_view::npos; pos = hit + what.size())
    out.append(text, pos, hit - pos);
  out.append(text, pos);
  return out;
}

}  // namespace tovra::routing
