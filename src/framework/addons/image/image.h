#pragma once
// Images that pages hold by resource number, and the ways a command takes an image argument (the
// menu and tray icons): an image's resource number, the bytes of a PNG, a PNG file inside the
// file-system scope, or raw RGBA pixels with their size.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/acl.h"
#include "framework/addons/addon.h"

namespace tovra::addons {

struct Image : Resource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Where image files may be read from: the file-system add-on's scope of the calling window.
struct ImageScope {
  std::shared_ptr<const acl::GrantSet> grants;
  std::string identifier;
};

Result<std::shared_ptr<Image>> decode_png(const std::vector<std::uint8_t>& bytes);

// The path to use when it lies inside the caller's file-system scope, or "forbidden path: {}".
Result<std::filesystem::path> scoped_path(const Invocation& inv, const ImageScope& scope, const std::string& raw);

Result<std::shared_ptr<Image>> image_from_file(const Invocation& inv, const ImageScope& scope, const std::string& raw);

// The image argument `value` of the argument `key`.
Result<std::shared_ptr<const Image>> image_value(const Invocation& inv, const ImageScope& scope, std::string_view key,
                                                 const Json& value);

}  // namespace tovra::addons
