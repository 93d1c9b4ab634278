#include <fmt/format.h>

#include "routing/engine.h"

namespace tovra::routing {

std::string library_error_text(std::string_view message) {
  std::string out = "Error(\"";
  for (char ch : message) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out += "\")";
  return out;
}

}  // namespace tovra::routing
