// The `image` module: RGBA images that pages hold by resource number, made from raw pixels or a
// PNG (bytes, or a file inside the file-system scope).
#include <png.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "framework/addons/addon.h"
#include "framework/addons/fs/fs_scope.h"

namespace tovra::addons {
namespace {

struct Image : Resource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

constexpr std::uint64_t kMaxPixels = 64ull << 20;

Result<std::shared_ptr<Image>> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("invalid image: {}", image.message));
  if (std::uint64_t(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return fail("invalid image: too many pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  auto out = std::make_shared<Image>();
  out->width = image.width;
  out->height = image.height;
  out->rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr))
    return fail(fmt::format("invalid image: {}", image.message));
  return out;
}

Result<std::shared_ptr<Image>> image_arg(const Invocation& inv) {
  auto rid = inv.arg<ResourceId>("rid");
  if (!rid) return fail(rid.error());
  auto image = resources_of(inv.app()).get<Image>(*rid);
  if (!image) return fail(invalid_resource(*rid));
  return image;
}

}  // namespace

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
             if (std::uint64_t(*width) * *height * 4 != rgba->size())
               return fail(fmt::format("invalid image: {} bytes for {} x {} RGBA pixels", rgba->size(), *width, *height));
             auto image = std::make_shared<Image>();
             image->width = *width;
             image->height = *height;
             image->rgba = std::move(*rgba);
             return OrderedJson(resources_of(inv.app()).add(image));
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
             auto scope = acl::call_scope(*grants, inv, "fs");
             if (!scope) return fail(scope.error());
             auto allow = scope_patterns(inv.app(), scope->allow, identifier);
             if (!allow) return fail(allow.error());
             auto deny = scope_patterns(inv.app(), scope->deny, identifier);
             if (!deny) return fail(deny.error());
             auto path = checked_path(inv.app(), *raw, *allow, *deny);
             if (!path) return fail(path.error());
             std::ifstream in(*path, std::ios::binary);
             if (!in) return fail(fmt::format("failed to open file at path: {}", path->string()));
             std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             auto image = decode_png(bytes);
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
