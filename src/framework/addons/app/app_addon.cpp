// The `app` module: the application's identity.
#include <cstdlib>

#include <fmt/format.h>

#include "framework/addons/addon.h"

namespace tovra::addons {

void register_app(App& app, const AddonSettings& settings) {
  auto fixed = [](OrderedJson value) {
    return answering([value](const Invocation&) -> Result<OrderedJson> { return value; });
  };
  // Application-level listeners serve events of mobile platforms (a back button); a desktop
  // build has none to offer.
  auto no_listener = answering([](const Invocation& inv) -> Result<OrderedJson> {
    auto event = inv.opt_arg<std::string>("event");
    return fail(fmt::format("app event {} is not available on this platform", event && *event ? **event : ""));
  });
  register_commands(app, "app",
                    {
                        {"name", fixed(settings.product_name)},
                        {"version", fixed(settings.version)},
                        {"identifier", fixed(settings.identifier)},
                        // The framework is built into the program and carries its version.
                        {"tovra_version", fixed(settings.version)},
                        {"supports_multiple_windows", fixed(true)},
                        {"bundle_type", answering([](const Invocation&) -> Result<OrderedJson> {
                           // Only an AppImage announces itself; otherwise the package kind is unknown.
                           if (const char* image = std::getenv("APPIMAGE"); image && *image)
                             return OrderedJson("appimage");
                           return OrderedJson(nullptr);
                         })},
                        {"register_listener", no_listener},
                        {"remove_listener", no_listener},
                    });
}

}  // namespace tovra::addons
