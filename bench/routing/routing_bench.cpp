// Routing over the fixture grid: our command table (init_routing, get_route) against the same
// work done with the Valhalla library directly (an actor made from the same configuration, the
// same request text handed to its route action). The two sides run interleaved, alternating which
// goes first, so both see the same machine; each line reports min / median / p99 / max.
//
//   routing_bench [ROUNDS]   (default 400 warm rounds per request; creation and cold rounds: 40)
#include <stdlib.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <valhalla/tyr/actor.h>

#include "common/scratch.h"
#include "framework/app.h"
#include "main/startup.h"
#include "routing/configuration.h"
#include "routing/route.h"
#include "routing/routing_state.h"
#include "routing/valhalla_log.h"

namespace {

namespace fs = std::filesystem;
using tovra::Json;
using Clock = std::chrono::steady_clock;

using tovra::bench::Scratch;

// The answer as the web view receives it (ordered JSON), without converting it back.
tovra::Result<tovra::OrderedJson> call(tovra::App& app, const std::string& cmd, Json args = Json::object()) {
  std::promise<tovra::Result<tovra::OrderedJson>> answer;
  auto done = answer.get_future();
  app.invoke(cmd, std::move(args), {}, [&](tovra::Result<tovra::OrderedJson> r) { answer.set_value(std::move(r)); });
  return done.get();
}

tovra::OrderedJson must(tovra::Result<tovra::OrderedJson> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

void must_ok(const tovra::Result<tovra::OrderedJson>& r) {
  if (!r) throw std::runtime_error("route: " + r.error());
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return millis(Clock::now() - t0);
}

struct Stats {
  double min, median, p99, max;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {v.front(), at(0.5), at(0.99), v.back()};
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& direct) {
  const Stats a = stats_of(ours), b = stats_of(direct);
  std::printf("%s (%zu rounds, ms)\n", what, ours.size());
  std::printf("  command table  min %8.3f  median %8.3f  p99 %8.3f  max %8.3f\n", a.min, a.median, a.p99, a.max);
  std::printf("  library        min %8.3f  median %8.3f  p99 %8.3f  max %8.3f\n", b.min, b.median, b.p99, b.max);
  std::printf("  speed ratio (library median / command median): %.3f\n\n", b.median / a.median);
}

// Runs both sides `rounds` times, interleaved, the first side alternating each round.
void interleave(int rounds, const std::function<double()>& ours, const std::function<double()>& direct,
                std::vector<double>& ours_ms, std::vector<double>& direct_ms) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      ours_ms.push_back(ours());
      direct_ms.push_back(direct());
    } else {
      direct_ms.push_back(direct());
      ours_ms.push_back(ours());
    }
  }
}

Json trip(Json waypoints) {
  Json request = {{"start_lat", 38.89371}, {"start_lon", -77.037}, {"end_lat", 38.90629},
                  {"end_lon", -77.023},    {"costing", "auto"}};
  if (!waypoints.is_null()) request["waypoints"] = std::move(waypoints);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const int warm_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  const int engine_rounds = 40;

  Scratch scratch;
  setenv("XDG_DATA_HOME", scratch.path.c_str(), 1);
  const fs::path tiles = scratch.path / "tovra-maps" / "routing-tiles";
  fs::create_directories(tiles);
  const std::string untar = "tar -xf '" + std::string(TOVRA_SOURCE_DIR) +
                            "/tests/fixtures/valhalla/grid_routing.tar' -C '" + tiles.string() + "'";
  if (std::system(untar.c_str()) != 0) {
    std::fprintf(stderr, "cannot unpack the fixture tiles\n");
    return 1;
  }

  auto app = tovra::main::assemble(tovra::main::default_settings());
  tovra::routing::send_library_log_to_ours();  // both sides log the same way

  // The library side: the configuration our engine gets, parsed the same way.
  boost::property_tree::ptree config;
  {
    std::istringstream in(tovra::routing::engine_configuration(tovra::routing::tile_dir_text(tiles)));
    boost::property_tree::read_json(in, config);
  }

  const Json requests[] = {trip(nullptr), trip(Json::array({{{"lat", 38.8991}, {"lon", -77.03}}})),
                           trip(Json::array({{{"lat", 38.8991}, {"lon", -77.03}},
                                             {{"lat", 38.9027}, {"lon", -77.0267}},
                                             {{"lat", 38.9045}, {"lon", -77.0300}}}))};
  const char* names[] = {"2 points", "1 waypoint", "3 waypoints"};

  try {
    // Engine creation: init_routing (tile check, configuration, engine, swap) against the actor.
    {
      std::vector<double> ours, direct;
      interleave(
          engine_rounds, [&] { return timed([&] { must(call(*app, "init_routing"), "init_routing"); }); },
          [&] { return timed([&] { valhalla::tyr::actor_t actor(config, true); }); }, ours, direct);
      report("engine creation", ours, direct);
    }

    // The first route of a fresh engine, while its tiles load (creation not counted).
    {
      std::vector<double> ours, direct;
      const std::string text =
          tovra::routing::build_route_request(*tovra::routing::RouteRequest::from_json(requests[0]));
      interleave(
          engine_rounds,
          [&] {
            must(call(*app, "init_routing"), "init_routing");
            return timed([&] { must(call(*app, "get_route", {{"request", requests[0]}}), "get_route"); });
          },
          [&] {
            valhalla::tyr::actor_t actor(config, true);
            return timed([&] { actor.route(text); });
          },
          ours, direct);
      report("first route after start (tiles cold), 2 points", ours, direct);
    }

    // Warm routes: one engine on each side, the same request over and over.
    must(call(*app, "init_routing"), "init_routing");
    valhalla::tyr::actor_t actor(config, true);
    for (size_t r = 0; r < std::size(requests); ++r) {
      const std::string text = tovra::routing::build_route_request(*tovra::routing::RouteRequest::from_json(requests[r]));
      const Json args = {{"request", requests[r]}};
      for (int i = 0; i < 20; ++i) {  // both sides warm
        must(call(*app, "get_route", args), "get_route");
        actor.route(text);
      }
      std::vector<double> ours, direct;
      interleave(
          warm_rounds, [&] { return timed([&] { must(call(*app, "get_route", args), "get_route"); }); },
          [&] { return timed([&] { actor.route(text); }); }, ours, direct);
      report((std::string("route latency, ") + names[r]).c_str(), ours, direct);

      // Where the command table's time goes: the same route through our engine and answer
      // mapping, called on this thread (no command dispatch, no argument reading).
      auto routing_state = app->states().get<tovra::routing::RoutingState>();
      const auto request = *tovra::routing::RouteRequest::from_json(requests[r]);
      std::vector<double> engine_only, direct_again;
      interleave(
          warm_rounds,
          [&] {
            std::lock_guard lock(routing_state->actor_mutex);
            return timed([&] { must_ok(tovra::routing::compute_route(*routing_state->actor, request)); });
          },
          [&] { return timed([&] { actor.route(text); }); }, engine_only, direct_again);
      report((std::string("  breakdown, engine and answer mapping only, ") + names[r]).c_str(), engine_only,
             direct_again);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    app->runtime().shutdown();
    return 1;
  }
  app->runtime().shutdown();
  return 0;
}
