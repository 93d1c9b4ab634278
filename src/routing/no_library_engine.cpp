// Built when CMake did not find the Valhalla library: configurations are still checked, but no
// engine can be created, and the error says why instead of pretending to route.
#include "framework/json.h"
#include "routing/engine.h"

namespace tovra::routing {
namespace {

class CheckedConfig final : public ParsedConfig {};

class NoLibrary final : public EngineLibrary {
 public:
  Result<std::unique_ptr<ParsedConfig>> parse_config(std::string_view config_json) const override {
    auto parsed = parse_json(config_json);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("the configuration is not a JSON object");
    return std::make_unique<CheckedConfig>();
  }

  Result<std::unique_ptr<Engine>> create_engine(const ParsedConfig&) const override {
    return fail("this build of Tovra Maps has no routing library: Valhalla was not available when it was built");
  }
};

}  // namespace

std::shared_ptr<const EngineLibrary> build_engine_library() { return std::make_shared<NoLibrary>(); }

}  // namespace tovra::routing
