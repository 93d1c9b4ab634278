// The engine over the Valhalla library (built only when CMake finds libvalhalla): an actor made
// from a property-tree configuration, requests parsed for the route action, answers in the
// format the request asked for.
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <valhalla/proto/api.pb.h>
#include <valhalla/proto/options.pb.h>
#include <valhalla/tyr/actor.h>
#include <valhalla/worker.h>

#include "routing/engine.h"

namespace tovra::routing {
namespace {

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
    case valhalla::Options::json: return AnswerFormat::Json;
    case valhalla::Options::osrm: return AnswerFormat::OsrmJson;
    case valhalla::Options::pbf: return AnswerFormat::Protobuf;
    default: return AnswerFormat::Other;
  }
}

class ValhallaEngine final : public Engine {
 public:
  explicit ValhallaEngine(const boost::property_tree::ptree& config) : actor_(config, true) {}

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
    try {
      RouteAnswer answer;
      answer.bytes = actor_.act(api);
      answer.format = format_of(api);
      return answer;
    } catch (const std::exception& e) {
      actor_.cleanup();
      return fail(e.what());
    } catch (...) {
      actor_.cleanup();
      return fail("unknown error while routing");
    }
  }

 private:
  valhalla::tyr::actor_t actor_;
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

std::shared_ptr<const EngineLibrary> build_engine_library() { return std::make_shared<ValhallaLibrary>(); }

}  // namespace tovra::routing
