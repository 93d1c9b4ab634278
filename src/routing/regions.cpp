/*
 * Lists the region folders and .tar archives that lie directly in the tile folder.
 * list_routing_regions takes the id from the entry's name, the size from file_size_following or
 * the recursive calculate_dir_size, and the loaded flag from the state's list. A size that cannot
 * be read becomes null and does not fail the listing. The lock on the loaded regions is held for
 * the whole listing, disk reads included.
 */
#include "routing/regions.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "framework/data_dir.h"
#include "routing/routing_state.h"
#include "routing/text.h"

namespace tovra::routing {
namespace fs = std::filesystem;
namespace {

// Empty parts are kept, so "a__b" gives three, and text without an underscore gives itself. The
// result is never empty.
std::vector<std::string> split_underscores(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t hit; (hit = text.find('_', start)) != std::string::npos; start = hit + 1)
    parts.push_back(text.substr(start, hit - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool all_ascii_digits(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_utf8(const std::string& bytes) { return lossy_utf8(bytes) == bytes; }

// Size of the file a path names, following a link.
std::optional<std::uint64_t> file_size_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Json size_json(std::optional<std::uint64_t> size) { return size ? Json(*size) : Json(nullptr); }

}  // namespace

std::string format_region_name(std::string_view id) {
  // The suffixes go first so that they do not end up in the name: "usa_new_york_valhalla_tiles"
  // shrinks to "usa_new_york" and is shown as "New York, USA". A plain "usa" has only one part and
  // takes the general path at the end.
  std::string text = remove_all(std::string(id), "_routing");
  text = remove_all(std::move(text), "_valhalla");
  text = remove_all(std::move(text), "_tiles");

  auto parts = split_underscores(text);
  if (parts.size() >= 2 && parts[0] == "usa") {
    std::string rest;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) rest.push_back(' ');
      rest += parts[i];
    }
    return capitalize_words(rest) + ", USA";
  }
  std::replace(text.begin(), text.end(), '_', ' ');
  return capitalize_words(text);
}

Result<std::uint64_t> calculate_dir_size(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::uint64_t{0};
  std::uint64_t total = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    // symlink_status does not follow links, so a link adds nothing to the total, and links that
    // form a circle cannot make the recursion endless.
    auto status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (ec) return fail(ec.message());
      total += size;
    } else if (fs::is_directory(status)) {
      auto sub = calculate_dir_size(it->path());
      if (!sub) return sub;
      total += *sub;
    }
  }
  // A failed increment can leave the iterator at the end, past the check inside the loop. Without
  // this one a partial sum would be returned as the full size.
  if (ec) return fail(ec.message());
  return total;
}

OrderedJson list_routing_regions(const fs::path& tile_folder, RoutingState& state) {
  OrderedJson regions = OrderedJson::array();
  std::lock_guard lock(state.loaded_regions_mutex);
  std::error_code ec;
  fs::directory_iterator it(tile_folder, ec);
  if (ec) return regions;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A listing that breaks off answers with the regions found so far.
    if (ec) break;
    const fs::path path = it->path();
    const std::string file_name = path.filename().native();
    std::string id;
    Json size;
    auto dot = file_name.rfind('.');
    // "texas.tar" is an archive with the id "texas". ".tar" has nothing before the dot and
    // "texas.tar.gz" ends differently, so both are taken only if they are folders.
    bool is_tar = dot != std::string::npos && dot != 0 && file_name.compare(dot + 1, std::string::npos, "tar") == 0;
    if (is_tar) {
      id = file_name.substr(0, dot);
      size = size_json(file_size_following(path));
    } else {
      std::error_code dir_ec;
      if (!fs::is_directory(path, dir_ec)) continue;
      id = file_name;
      if (all_ascii_digits(id)) continue;  // a level of the tile hierarchy, not a region
      auto bytes = calculate_dir_size(path);
      size = bytes ? Json(*bytes) : Json(nullptr);
    }
    // Bytes that are not UTF-8 could not be written as JSON text. The loaded flag and the display
    // name below are worked out from the substitute id.
    if (!valid_utf8(id)) id = "unknown";
    bool loaded = std::find(state.loaded_regions.begin(), state.loaded_regions.end(), id) != state.loaded_regions.end();
    OrderedJson region;
    region["id"] = id;
    region["name"] = format_region_name(id);
    region["loaded"] = loaded;
    region["size_bytes"] = size;
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace tovra::routing
