// The engine over the Valhalla library, the whole of the routing library's module (built only
// when CMake finds libvalhalla): the library's location-search, path-finding and narration
// workers over one tile reader, requests parsed once for the route action, answers in the format
// the request asked for, and the library's log sent to the program.
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <valhalla/baldr/graphreader.h>
#include <valhalla/loki/worker.h>
#include <valhalla/midgard/logging.h>
#include <valhalla/odin/worker.h>
#include <valhalla/proto/api.pb.h>
#include <valhalla/proto/options.pb.h>
#include <valhalla/thor/worker.h>
#include <valhalla/worker.h>

#include "routing/engine.h"
#include "routing/engine_module.h"

namespace tovra::routing {
namespace {

namespace vlog = valhalla::midgard::logging;

// The library logs through one process-wide logger of its own, to standard output by default;
// its lines go to the program's log instead, at the level the library gave them (0 error .. 4
// trace). The library keeps the first logger it is given, so this is installed before it logs.
LibraryLogSink g_sink = nullptr;

int level_of(vlog::LogLevel level) {
  switch (level) {
    case vlog::LogLevel::LogError:
      return 0;
    case vlog::LogLevel::LogWarn:
      return 1;
    case vlog::LogLevel::LogInfo:
      return 2;
    case vlog::LogLevel::LogDebug:
      return 3;
    case vlog::LogLevel::LogTrace:
      return 4;
  }
  return 4;
}

// The library's other entry point names the level by its printed tag, " [WARN] " and the like.
int level_of(std::string_view directive) {
  if (directive.find("[ERROR]") != std::string_view::npos) return 0;
  if (directive.find("[WARN]") != std::string_view::npos) return 1;
  if (directive.find("[INFO]") != std::string_view::npos) return 2;
  if (directive.find("[DEBUG]") != std::string_view::npos) return 3;
  return 4;
}

class ForwardingLogger final : public vlog::Logger {
 public:
  using vlog::Logger::Logger;
  void Log(const std::string& message, const vlog::LogLevel level) override { forward(level_of(level), message); }
  void Log(const std::string& message, const std::string& directive) override { forward(level_of(directive), message); }

 private:
  static void forward(int level, const std::string& message) {
    if (g_sink) g_sink(level, message);
  }
};

void send_library_log_to(LibraryLogSink sink) {
  g_sink = sink;
  vlog::RegisterLogger("tovra_maps_routing",
                       [](const vlog::LoggingConfig& config) -> vlog::Logger* { return new ForwardingLogger(config); });
  vlog::Configure({{"type", "tovra_maps_routing"}});
}

class ValhallaConfig final : public ParsedConfig {
 public:
  boost::property_tree::ptree tree;
};

class ValhallaRequest final : public ParsedRouteRequest {
 public:
  valhalla::Api api;
};

AnswerFormat format_of(const valhalla::Api& api) {
  switch (api.options().format()) {
    case valhalla::Options::json:
      return AnswerFormat::Json;
    case valhalla::Options::osrm:
      return AnswerFormat::OsrmJson;
    case valhalla::Options::pbf:
      return AnswerFormat::Protobuf;
    default:
      return AnswerFormat::Other;
  }
}

// The library's actor cannot take a request that is already parsed: its act() parses the filled
// request a second time, which its own defaults then refuse ("ignore_closures in costing and
// exclude_closures in search_filter cannot both be specified"). So the engine owns the same three
// workers the actor would and runs the route action's stages itself on the one parsed request.
class ValhallaEngine final : public Engine {
 public:
  explicit ValhallaEngine(const boost::property_tree::ptree& config)
      : reader_(std::make_shared<valhalla::baldr::GraphReader>(config.get_child("mjolnir"))),
        loki_(config, reader_),
        thor_(config, reader_),
        odin_(config) {}

  Result<std::unique_ptr<ParsedRouteRequest>> parse_route_request(std::string_view request_json) override {
    try {
      auto request = std::make_unique<ValhallaRequest>();
      valhalla::ParseApi(std::string(request_json), valhalla::Options::route, request->api);
      return std::unique_ptr<ParsedRouteRequest>(std::move(request));
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("unknown error while parsing the route request");
    }
  }

  Result<RouteAnswer> route(ParsedRouteRequest& request) override {
    auto& api = static_cast<ValhallaRequest&>(request).api;
    // The workers keep per-request state (costings, search caches); it goes after every route,
    // answered or failed, as the actor's automatic clean-up does.
    struct CleanUp {
      ValhallaEngine& engine;
      ~CleanUp() { engine.clean_up(); }
    } clean_up{*this};
    try {
      loki_.route(api);
      thor_.route(api);
      RouteAnswer answer;
      answer.bytes = odin_.narrate(api);
      answer.format = format_of(api);
      return answer;
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("unknown error while routing");
    }
  }

 private:
  void clean_up() noexcept {
    try {
      loki_.cleanup();
      thor_.cleanup();
      odin_.cleanup();
    } catch (...) {
      // Clean-up only frees caches; a failure there must not replace the route's answer.
    }
  }

  std::shared_ptr<valhalla::baldr::GraphReader> reader_;
  valhalla::loki::loki_worker_t loki_;
  valhalla::thor::thor_worker_t thor_;
  valhalla::odin::odin_worker_t odin_;
};

class ValhallaLibrary final : public EngineLibrary {
 public:
  Result<std::unique_ptr<ParsedConfig>> parse_config(std::string_view config_json) const override {
    try {
      auto config = std::make_unique<ValhallaConfig>();
      std::istringstream in{std::string(config_json)};
      boost::property_tree::read_json(in, config->tree);
      return std::unique_ptr<ParsedConfig>(std::move(config));
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  Result<std::unique_ptr<Engine>> create_engine(const ParsedConfig& config) const override {
    try {
      return std::unique_ptr<Engine>(std::make_unique<ValhallaEngine>(static_cast<const ValhallaConfig&>(config).tree));
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("unknown error while creating the routing engine");
    }
  }
};

}  // namespace

}  // namespace tovra::routing

extern "C" __attribute__((visibility("default"))) const tovra::routing::EngineLibrary* tovra_routing_engine_library(
    tovra::routing::LibraryLogSink sink) {
  static const tovra::routing::EngineLibrary* library = [sink] {
    tovra::routing::send_library_log_to(sink);
    return new tovra::routing::ValhallaLibrary();
  }();
  return library;
}
