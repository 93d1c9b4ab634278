// The `image` module: RGBA images that pages hold by resource number, made from raw pixels or a
// PNG (bytes, or a file inside the file-system scope).
#include <png.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "framework/addons/image/image.h"

#include "framework/addons/fs/fs_scope.h"

namespace tovra::addons {
namespace {

// 67,108,864 pixels, which at four bytes each is 256 MiB. An image of 8192 x 8192 just fits.
constexpr std::uint64_t kMaxPixels = 64ull << 20;

Result<std::shared_ptr<Image>> image_arg(const Invocation& inv) { return resource_arg<Image>(inv); }

// The buffer must hold four bytes per pixel: 16 x 16 needs 1024. A size of 0 x 0 goes with an
// empty buffer. The pixels are moved into the image, not copied.
Result<std::shared_ptr<Image>> raw_image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (std::uint64_t(width) * height * 4 != rgba.size())
    return fail(fmt::format("invalid image: {} bytes for {} x {} RGBA pixels", rgba.size(), width, height));
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->rgba = std::move(rgba);
  return image;
}

}  // namespace

// Uses libpng's simplified interface in two steps: the first reads the header, which gives the
// size, and the second decodes the pixels. The size is checked in between, so a small file that
// claims huge dimensions is turned away before memory is set aside for it.
Result<std::shared_ptr<Image>> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  // libpng expects the struct zeroed and its version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  // When this call or the finishing one fails, libpng has released its own state and left the
  // reason in `message`, so those paths need no png_image_free.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("invalid image: {}", image.message));
  // In 64 bits the product of two 32-bit sizes cannot wrap, so the comparison is exact.
  if (std::uint64_t(image.width) * image.height > kMaxPixels) {
    // Leaving between the two steps means freeing libpng's state by hand.
    png_image_free(&image);
    return fail("invalid image: too many pixels");
  }
  // Whatever the file holds, grey or palette, comes out as 8-bit RGBA. This has to be set before
  // PNG_IMAGE_SIZE, which works from the format: 10 x 10 then gives 400 bytes.
  image.format = PNG_FORMAT_RGBA;
  auto out = std::make_shared<Image>();
  out->width = image.width;
  out->height = image.height;
  out->rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, which is what the buffer was sized for. No
  // background is given because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr))
    return fail(fmt::format("invalid image: {}", image.message));
  return out;
}

// Takes the calling window's "fs" grants, turns allow and deny entries into patterns and lets
// checked_path decide. Deny entries that cannot be turned into patterns fail the call; leaving
// them out would widen the scope.
Result<std::filesystem::path> scoped_path(const Invocation& inv, const ImageScope& scope, const std::string& raw) {
  auto call = acl::call_scope(*scope.grants, inv, "fs");
  if (!call) return fail(call.error());
  auto allow = scope_patterns(inv.app(), call->allow, scope.identifier);
  if (!allow) return fail(allow.error());
  auto deny = scope_patterns(inv.app(), call->deny, scope.identifier);
  if (!deny) return fail(deny.error());
  return checked_path(inv.app(), raw, *allow, *deny);
}

Result<std::shared_ptr<Image>> image_from_file(const Invocation& inv, const ImageScope& scope, const std::string& raw) {
  auto path = scoped_path(inv, scope, raw);
  if (!path) return fail(path.error());
  // Opens the path that came back from the check, not the page's `raw`.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(fmt::format("failed to open file at path: {}", path->string()));
  // istreambuf_iterator reads raw bytes and skips no white space. The extra parentheses keep the
  // line from being read as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

// The JSON type picks the form: an integer is a resource number, a string a path, an array an
// encoded PNG, and an object with `rgba` raw pixels. An image found by number is shared with the
// page; the other forms make a new one that gets no number and lives as long as the caller holds
// it.
Result<std::shared_ptr<const Image>> image_value(const Invocation& inv, const ImageScope& scope, std::string_view key,
                                                 const Json& value) {
  // For errors in the shape of the argument. Those from the file or the image data are passed on
  // as they are.
  auto bad = [&](std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command(), reason);
  };
  if (value.is_number_integer()) {
    auto rid = de::decode<ResourceId>(value);
    if (!rid) return fail(bad(rid.error()));
    auto image = resources_of(inv.app()).get<Image>(*rid);
    if (!image) return fail(invalid_resource(*rid));
    return std::shared_ptr<const Image>(image);
  }
  if (value.is_string()) {
    auto image = image_from_file(inv, scope, value.get<std::string>());
    if (!image) return fail(image.error());
    return std::shared_ptr<const Image>(*image);
  }
  if (value.is_array()) {
    auto bytes = de::decode<std::vector<std::uint8_t>>(value);
    if (!bytes) return fail(bad(bytes.error()));
    auto image = decode_png(*bytes);
    if (!image) return fail(image.error());
    return std::shared_ptr<const Image>(*image);
  }
  if (value.is_object() && value.contains("rgba")) {
    auto rgba = de::decode<std::vector<std::uint8_t>>(value["rgba"]);
    if (!rgba) return fail(bad(rgba.error()));
    // Looked up with contains first, so a missing key gets its own message and not a decoding
    // error.
    auto width = value.contains("width") ? de::decode<std::uint32_t>(value["width"])
                                         : Result<std::uint32_t>(fail("missing width"));
    if (!width) return fail(bad(width.error()));
    auto height = value.contains("height") ? de::decode<std::uint32_t>(value["height"])
                                           : Result<std::uint32_t>(fail("missing height"));
    if (!height) return fail(bad(height.error()));
    auto image = raw_image(std::move(*rgba), *width, *height);
    if (!image) return fail(image.error());
    return std::shared_ptr<const Image>(*image);
  }
  return fail(bad("expected an image resource id, the bytes of a PNG image, a path or {rgba, width, height}"));
}

void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier) {
  resources_of(app);
  register_commands(
      app, "image",
      {
          {"new", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rgba = inv.arg<std::vector<std::uint8_t>>("rgba");
             if (!rgba) return fail(rgba.error());
             auto width = inv.arg<std::uint32_t>("width");
             if (!width) return fail(width.error());
             auto height = inv.arg<std::uint32_t>("height");
             if (!height) return fail(height.error());
             auto image = raw_image(std::move(*rgba), *width, *height);
             if (!image) return fail(image.error());
             return OrderedJson(resources_of(inv.app()).add(*image));
           })},
          {"from_bytes", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto bytes = inv.arg<std::vector<std::uint8_t>>("bytes");
             if (!bytes) return fail(bytes.error());
             auto image = decode_png(*bytes);
             if (!image) return fail(image.error());
             return OrderedJson(resources_of(inv.app()).add(*image));
           })},
          {"from_path", answering_async([grants, identifier](const Invocation& inv) -> Result<OrderedJson> {
             auto raw = inv.arg<std::string>("path");
             if (!raw) return fail(raw.error());
             // The scope is worked out for each call, so it is that of the window asking now.
             auto image = image_from_file(inv, ImageScope{grants, identifier}, *raw);
             if (!image) return fail(image.error());
             return OrderedJson(resources_of(inv.app()).add(*image));
           })},
          {"rgba", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto image = image_arg(inv);
             if (!image) return fail(image.error());
             return OrderedJson((*image)->rgba);
           })},
          {"size", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto image = image_arg(inv);
             if (!image) return fail(image.error());
             return OrderedJson{{"width", (*image)->width}, {"height", (*image)->height}};
           })},
      });
}

}  // namespace tovra::addons
