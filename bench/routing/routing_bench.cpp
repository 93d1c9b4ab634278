// Routing over the fixture grid: our command table (init_routing, get_route) against the same
// work done with the Valhalla library directly (an actor made from the same configuration, the
// same request text handed to its route action). Ours is timed until the answer text the page
// receives is in hand (taken as the window takes it), the library until its answer text is. The
// two sides run interleaved, alternating which goes first, so both see the same machine; each
// line reports min / median / p99 / max, and the rate ratio (library time / our time) per round
// as min / median / max.
//
//   routing_bench [ROUNDS] [MARKDOWN_FILE]   (default 400 warm rounds per request; creation and
//   cold rounds: 40). MARKDOWN_FILE gets one table row per goal (the format of bench/run-all.sh).
#include <stdlib.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <valhalla/tyr/actor.h>

#include <fmt/format.h>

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

// The answer as the web view receives it: the text a command wrote, or its value written out.
tovra::Result<std::string> call(tovra::App& app, const std::string& cmd, Json args = Json::object()) {
  std::promise<tovra::Result<std::string>> answer;
  auto done = answer.get_future();
  app.invoke(
      cmd, std::move(args), {},
      [&](tovra::Result<tovra::OrderedJson> r) {
        if (!r) return answer.set_value(tovra::fail(r.error()));
        answer.set_value(r->dump(-1, ' ', false, tovra::OrderedJson::error_handler_t::replace));
      },
      [&](std::string text) { answer.set_value(std::move(text)); });
  return done.get();
}

std::string must(tovra::Result<std::string> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

void must_ok(const tovra::Result<std::string>& r) {
  if (!r) throw std::runtime_error("route: " + r.error());
}

double load_average() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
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

std::vector<std::string> g_rows;  // Markdown rows for the goals
double g_load_before = 0;

// `goal` empty: the line is shown, not held against a goal.
void report(const std::string& what, const std::vector<double>& ours, const std::vector<double>& direct,
            const char* goal = "") {
  const Stats a = stats_of(ours), b = stats_of(direct);
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(direct[i] / ours[i]);
  const Stats r = stats_of(ratios);
  std::printf("%s (%zu rounds, ms)\n", what.c_str(), ours.size());
  std::printf("  command table  min %8.3f  median %8.3f  p99 %8.3f  max %8.3f\n", a.min, a.median, a.p99, a.max);
  std::printf("  library        min %8.3f  median %8.3f  p99 %8.3f  max %8.3f\n", b.min, b.median, b.p99, b.max);
  std::printf("  rate ratio (library time / our time, per round): min %.3f  median %.3f  max %.3f\n\n", r.min, r.median,
              r.max);
  if (*goal)
    g_rows.push_back(
        fmt::format("| get_route, {} | {:.3f} ms | {:.3f} ms | {:.2f}/{:.2f}/{:.2f} (rate) | rate ≥ 0.9 | {} | "
                    "{:.2f} / {:.2f} |",
                    what, a.median, b.median, r.min, r.median, r.max, r.median >= 0.9 ? "yes" : "no", g_load_before,
                    load_average()));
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
  Json request = {{"start_lat", 38.89371},
                  {"start_lon", -77.037},
                  {"end_lat", 38.90629},
                  {"end_lon", -77.023},
                  {"costing", "auto"}};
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

  g_load_before = load_average();
  std::printf("load average %.2f at the start\n\n", g_load_before);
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
    for (size_t r = 0; r < std::size(requests); ++r) {
      std::vector<double> ours, direct;
      const std::string text =
          tovra::routing::build_route_request(*tovra::routing::RouteRequest::from_json(requests[r]));
      const Json args = {{"request", requests[r]}};
      interleave(
          engine_rounds,
          [&] {
            must(call(*app, "init_routing"), "init_routing");
            return timed([&] { must(call(*app, "get_route", args), "get_route"); });
          },
          [&] {
            valhalla::tyr::actor_t actor(config, true);
            return timed([&] { actor.route(text); });
          },
          ours, direct);
      report(std::string("first route of a new engine (tiles cold), ") + names[r], ours, direct, r ? "goal" : "");
    }

    // Warm routes: one engine on each side, the same request over and over.
    must(call(*app, "init_routing"), "init_routing");
    valhalla::tyr::actor_t actor(config, true);
    for (size_t r = 0; r < std::size(requests); ++r) {
      const std::string text =
          tovra::routing::build_route_request(*tovra::routing::RouteRequest::from_json(requests[r]));
      const Json args = {{"request", requests[r]}};
      for (int i = 0; i < 20; ++i) {  // both sides warm
        must(call(*app, "get_route", args), "get_route");
        actor.route(text);
      }
      std::vector<double> ours, direct;
      interleave(
          warm_rounds, [&] { return timed([&] { must(call(*app, "get_route", args), "get_route"); }); },
          [&] { return timed([&] { actor.route(text); }); }, ours, direct);
      report(std::string("warm tiles, ") + names[r], ours, direct, r ? "goal" : "");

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
      report(std::string("  breakdown, engine and answer text only (no dispatch), ") + names[r], engine_only,
             direct_again);
    }
    std::printf("load average %.2f at the end\n", load_average());
    if (argc > 2) {
      std::ofstream markdown(argv[2], std::ios::app);
      for (const auto& row : g_rows) markdown << row << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    app->runtime().shutdown();
    return 1;
  }
  app->runtime().shutdown();
  return 0;
}
