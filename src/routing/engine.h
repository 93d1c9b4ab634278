#pragma once
// The routing library behind a small interface: parse a configuration, create an engine from
// it, parse a route request, route. Failures carry the library's own message; the commands put
// it into their error texts in the form Error("...") (see library_error_text).
#include <memory>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra::routing {

// The form in which the library answered a route.
enum class AnswerFormat { Json, OsrmJson, Protobuf, Other };

struct RouteAnswer {
  std::string bytes;
  AnswerFormat format = AnswerFormat::Json;
};

// A configuration as the library parsed it.
class ParsedConfig {
 public:
  virtual ~ParsedConfig() = default;
};

// A route request as the library parsed it.
class ParsedRouteRequest {
 public:
  virtual ~ParsedRouteRequest() = default;
};

// One engine over one tile set. Not safe for concurrent use: the routing state uses it only
// under its lock.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::unique_ptr<ParsedRouteRequest>> parse_route_request(std::string_view request_json) = 0;
  virtual Result<RouteAnswer> route(ParsedRouteRequest& request) = 0;
};

// The library itself: turns configuration text into engines.
class EngineLibrary {
 public:
  virtual ~EngineLibrary() = default;
  virtual Result<std::unique_ptr<ParsedConfig>> parse_config(std::string_view config_json) const = 0;
  virtual Result<std::unique_ptr<Engine>> create_engine(const ParsedConfig& config) const = 0;
};

// The library this program was built with: Valhalla when the build found it, otherwise one
// whose engines cannot be created and that says so. Valhalla lives in a module of its own
// (engine_module.h), loaded when the first configuration is parsed, so that starting the
// program does not load the library and everything it pulls in.
std::shared_ptr<const EngineLibrary> build_engine_library();

// A library failure as it appears inside the commands' error texts: Error("message"), the
// message quoted with backslashes, double quotes and control characters escaped.
std::string library_error_text(std::string_view message);

}  // namespace tovra::routing
