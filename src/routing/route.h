#pragma once
// Route computation: the interface's request, the library's request text built from it, and
// the library's answer mapped into the compact result the interface reads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"
#include "routing/engine.h"

namespace tovra::routing {

struct Waypoint {
  double lat = 0;
  double lon = 0;
  static Result<Waypoint> from_json(const Json& v);
};

struct RouteRequest {
  double start_lat = 0;
  double start_lon = 0;
  double end_lat = 0;
  double end_lon = 0;
  std::optional<std::vector<Waypoint>> waypoints;
  std::string costing;
  static Result<RouteRequest> from_json(const Json& v);
};

// The library's costing for the interface's mode of travel; unknown modes drive.
std::string map_costing(std::string_view costing);

// The library's route request as compact JSON text, members in ascending order.
std::string build_route_request(const RouteRequest& request);

// The result for an answer of the library (the error texts of a malformed answer included),
// written as the JSON text the page receives: the library's answer is read in its written form,
// without building it, and the trip is copied as that text (framework/written_form.h).
Result<std::string> map_route_answer_text(const RouteAnswer& answer);
// The same result as a value.
Result<OrderedJson> map_route_answer(const RouteAnswer& answer);
// The result built from the answer parsed as a whole: what answers the writer leaves to the JSON
// reader get, and the text's reference in the tests.
Result<OrderedJson> map_parsed_route_answer(std::string_view text);

// The whole computation on an installed engine: parse, route, map; the answer's text.
Result<std::string> compute_route(Engine& engine, const RouteRequest& request);

}  // namespace tovra::routing
