#pragma once
// The data directory: the application's resource directory, $XDG_DATA_HOME/tovra-maps (default
// ~/.local/share/tovra-maps). Resolved anew on every use; nothing caches it.
#include <filesystem>
#include <string_view>

#include "framework/result.h"

namespace tovra {

namespace fs = std::filesystem;

// The absolute data directory, or the framework's "unknown path" when it cannot be found.
Result<fs::path> resolve_data_dir();

// Whether `relative` may be joined onto the data directory: not empty, not absolute, no ".."
// component (either separator counts).
bool is_confined_relative(std::string_view relative);

// Joins a relative path argument onto `base`, or refuses it with
// "Invalid path: {relative} (must be a relative path inside the data directory)".
Result<fs::path> join_confined(const fs::path& base, std::string_view relative);

// Text of a path as commands answer it: invalid UTF-8 replaced by U+FFFD.
std::string path_to_text(const fs::path& path);
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovra
