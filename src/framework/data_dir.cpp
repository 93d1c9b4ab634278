/*
 * Finds the data directory from the environment, checks relative paths before joining them onto a
 * base, and turns path bytes into valid UTF-8 text. join_confined() leaves its decision to
 * is_confined_relative(), and path_to_text() its decoding to lossy_utf8(). Paths are handled
 * purely as text, so a directory that is returned may not exist yet.
 */
#include "framework/data_dir.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tovra {

Result<fs::path> resolve_data_dir() {
  // An XDG variable that is empty or relative is ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "tovra-maps";
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / "tovra-maps";
  return fail("unknown path");
}

bool is_confined_relative(std::string_view relative) {
  if (relative.empty()) return false;
  if (relative.front() == '/' || relative.front() == '\\') return false;
  // The system's path calls stop at a NUL, so the name opened would differ from the text checked
  // here.
  if (relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // With `<=`, a trailing separator yields one last empty part: for "a/" start reaches 2, the
  // size, and the search finds nothing. A part must equal ".." to be refused, so "a/../b" fails
  // while "a/..b" passes.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    std::string_view part =
        relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

Result<fs::path> join_confined(const fs::path& base, std::string_view relative) {
  if (!is_confined_relative(relative))
    return fail(fmt::format("Invalid path: {} (must be a relative path inside the data directory)", relative));
  return base / fs::path(std::string(relative));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = p[i + j];
      if ((cc & 0xC0) != 0x80) break;
      // Reject overlong forms, surrogates and values past U+10FFFF at the second byte, as the
      // maximal-subpart rule does.
      if (j == 1) {
        if ((c == 0xE0 && cc < 0xA0) || (c == 0xED && cc > 0x9F) || (c == 0xF0 && cc < 0x90) ||
            (c == 0xF4 && cc > 0x8F))
          break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // j counts the bytes accepted before the break and is at least 1, so the loop always
      // advances. E2 82 41 gives one U+FFFD for the first two bytes, then "A"; ED A0 80 gives
      // three, since A0 is refused after ED.
      i += j;
    }
  }
  return out;
}

std::string path_to_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace tovra
