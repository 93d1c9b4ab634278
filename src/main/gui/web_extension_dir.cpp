/*
 * Derives the possible extension folders from the program's path and picks the first that holds
 * the extension as a regular file.
 */
#include "main/gui/web_extension_dir.h"

#include <system_error>

#ifndef TOVRA_INSTALLED_EXTENSIONS
#define TOVRA_INSTALLED_EXTENSIONS "../lib/tovra-maps/webkit-extensions"
#endif

namespace tovra::main::gui {

namespace fs = std::filesystem;

std::vector<fs::path> web_extension_candidates(const fs::path& program) {
  fs::path folder = program.parent_path();
  // The ".." is resolved as text, without touching the disk: /usr/bin/tovra-maps gives
  // /usr/lib/tovra-maps/webkit-extensions by default.
  return {folder / "webkit-extensions", (folder / TOVRA_INSTALLED_EXTENSIONS).lexically_normal()};
}

std::optional<fs::path> find_web_extensions(const fs::path& program) {
  for (const auto& candidate : web_extension_candidates(program)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate / kWebExtensionFile, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovra::main::gui
