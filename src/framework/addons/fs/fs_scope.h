#pragma once
// Which paths the file-system add-on may touch: those matching the scope patterns it is handed
// (here "$RESOURCE/**", the data directory and everything below it) and the exact paths that the
// user picked in a file dialog during this run. A path is matched after normalisation, and again
// after its symbolic links are resolved, so neither ".." nor a link can lead out of the scope.
#include <filesystem>
#include <mutex>
#include <optional>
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

// `path` with every symbolic link on it resolved, also a link that leads nowhere yet (where a new
// file would be made) and links in the middle, the rest normalised; none when the links go round
// in circles. (std::filesystem::weakly_canonical stops at a link that leads nowhere, and opening
// with O_CREAT would then follow it wherever it leads.)
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// The path to work on, with every link resolved, or "forbidden path: {}".
Result<std::filesystem::path> checked_path(App& app, const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& allow,
                                           const std::vector<std::filesystem::path>& deny);

// Opens `real` (a path checked_path answered) without following any symbolic link, the last one
// included, so a link put in place after the check is not followed, and checks the opened file's
// own path against the scope once more. The descriptor, "forbidden path: {shown}", or the
// system's error text.
Result<int> open_in_scope(App& app, const std::filesystem::path& real, int flags, unsigned mode,
                          const std::vector<std::filesystem::path>& allow,
                          const std::vector<std::filesystem::path>& deny, const std::filesystem::path& shown);

}  // namespace tovra::addons
