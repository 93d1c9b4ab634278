// The program's side of the routing library's module: an engine library that loads the module
// on first use and hands every call to the module's library. Failing to load it is an error of
// that call, in the library's error form, so init_routing answers it like any library failure.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/log.h"
#include "routing/commands.h"
#include "routing/engine_module.h"
#include "routing/valhalla_log.h"

namespace tovra::routing {
namespace {

namespace fs = std::filesystem;

void forward_library_log(int level, std::string_view message) {
  log::Level ours = level <= 0   ? log::Level::Error
                    : level == 1 ? log::Level::Warn
                    : level == 2 ? log::Level::Info
                    : level == 3 ? log::Level::Debug
                                 : log::Level::Trace;
  log::emit(ours, kLogTarget, "{}", message);
}

// Where the module may be: in the installed program's library folder, beside the running
// program (the build's output folder), then in the build's output folder (for the tests).
std::vector<fs::path> module_places() {
  std::vector<fs::path> places;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    fs::path folder = fs::path(std::string(self, static_cast<size_t>(n))).parent_path();
#ifdef TOVRA_INSTALLED_MODULES
    places.push_back((folder / TOVRA_INSTALLED_MODULES / kRoutingEngineModuleName).lexically_normal());
#endif
    places.push_back(folder / kRoutingEngineModuleName);
  }
#ifdef TOVRA_ROUTING_MODULE_DIR
  places.push_back(fs::path(TOVRA_ROUTING_MODULE_DIR) / kRoutingEngineModuleName);
#endif
  return places;
}

// The module's library, loaded once; an error text when the module cannot be loaded.
Result<const EngineLibrary*> module_library() {
  static std::once_flag once;
  static Result<const EngineLibrary*> loaded = fail("not loaded");
  std::call_once(once, [] {
    std::string tried;
    for (const auto& place : module_places()) {
      if (!fs::exists(place)) continue;
      void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* why = ::dlerror();
        tried += fmt::format("; {}: {}", place.string(), why ? why : "cannot be loaded");
        continue;
      }
      auto entry =
          reinterpret_cast<decltype(&tovra_routing_engine_library)>(::dlsym(handle, "tovra_routing_engine_library"));
      if (!entry) {
        tried += fmt::format("; {}: no entry point", place.string());
        continue;
      }
      loaded = entry(&forward_library_log);
      return;
    }
    loaded = fail(fmt::format("the routing library's module {} could not be loaded{}", kRoutingEngineModuleName,
                              tried.empty() ? " (not found)" : tried));
  });
  return loaded;
}

class ModuleLibrary final : public EngineLibrary {
 public:
  Result<std::unique_ptr<ParsedConfig>> parse_config(std::string_view config_json) const override {
    return TRY(module_library())->parse_config(config_json);
  }
  Result<std::unique_ptr<Engine>> create_engine(const ParsedConfig& config) const override {
    return TRY(module_library())->create_engine(config);
  }
};

}  // namespace

std::shared_ptr<const EngineLibrary> build_engine_library() { return std::make_shared<ModuleLibrary>(); }

void send_library_log_to_ours() { (void)module_library(); }

}  // namespace tovra::routing
