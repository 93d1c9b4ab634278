#pragma once
// The base directories that pages and scope patterns name: "resource" (the data directory),
// the application's own folders ("appdata", "appconfig", ...) and the user's folders, resolved
// from the XDG settings on every call.
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace tovra::addons {

// `key` in lower case as in "$APPDATA" or "appdata"; `identifier` is the application's.
Result<std::filesystem::path> base_directory(const App& app, std::string_view key, const std::string& identifier);

// Replaces a leading "$KEY" of a scope pattern by its directory.
Result<std::string> expand_variable(const App& app, std::string_view pattern, const std::string& identifier);

}  // namespace tovra::addons
