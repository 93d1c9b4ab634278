#pragma once
// Which paths the file-system add-on may touch: those matching the scope patterns it is handed
// (here "$RESOURCE/**", the data directory and everything below it) and the exact paths that the
// user picked in a file dialog during this run. A path is matched after normalisation, and again
// after its symbolic links are resolved, so neither ".." nor a link can lead out of the scope.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/json.h"

namespace tovra::addons {

// Paths picked in a dialog, kept for the rest of the run (one per application).
class PickedPaths {
 public:
  static constexpr std::string_view kTypeName = "tovra::addons::PickedPaths";
  void add(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};
PickedPaths& picked_paths(App& app);

// Glob over path components: "*" is one component, "**" any number of them (none included).
bool glob_path_matches(const std::filesystem::path& pattern, const std::filesystem::path& path);

// A scope value is a path pattern: a text or a map with the key "path". Variables ("$RESOURCE")
// are replaced by their directories.
Result<std::vector<std::filesystem::path>> scope_patterns(const App& app, const std::vector<Json>& values,
                                                         const std::string& identifier);

// The path to use, or "forbidden path: {}".
Result<std::filesystem::path> checked_path(App& app, const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& allow,
                                           const std::vector<std::filesystem::path>& deny);

}  // namespace tovra::addons
