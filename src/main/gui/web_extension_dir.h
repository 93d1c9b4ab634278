#pragma once
// Where the web process's extension lives: beside the program in a build tree, or in the library
// folder of an installed program. Without it every `localfile` load fails.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tovra::main::gui {

inline constexpr std::string_view kWebExtensionFile = "libtovra-web-extension.so";

// The first folder holding the extension: `{program folder}/webkit-extensions`, then the install
// folder relative to the program. None when neither holds it.
std::optional<std::filesystem::path> find_web_extensions(const std::filesystem::path& program);

// The folders find_web_extensions looks in, in order.
std::vector<std::filesystem::path> web_extension_candidates(const std::filesystem::path& program);

}  // namespace tovra::main::gui
