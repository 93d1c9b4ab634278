// Routing with the real Valhalla library over the fixture grid's tiles: through the program's
// command table in-process, and through the real tovra-invoke binary. The answers are checked
// against what the library recorded for the same requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include <valhalla/midgard/logging.h>

#include "framework/log.h"
#include "routing/command_harness.h"
#include "routing/routing_state.h"
#include "routing/standin_engine.h"
#include "routing/valhalla_log.h"
#include "support/invoke_tool.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

void unpack_grid_tiles(const fs::path& data_dir) {
  fs::create_directories(data_dir / "routing-tiles");
  std::string command = "tar -xf '" + (valhalla_fixtures() / "grid_routing.tar").string() + "' -C '" +
                        (data_dir / "routing-tiles").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

Json recorded_answer(const std::string& name) {
  return Json::parse(read_text_file(valhalla_fixtures() / "answers" / (name + ".json")));
}

std::string recorded_error(const std::string& name) {
  std::string message = read_text_file(valhalla_fixtures() / "answers" / (name + ".error.txt"));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// The grid's south-west and north-east corners, and a crossing between them.
const Json kGridTrip = {
    {"start_lat", 38.89371}, {"start_lon", -77.037}, {"end_lat", 38.90629}, {"end_lon", -77.023}, {"costing", "car"}};
const Json kThrough = {{"lat", 38.8991}, {"lon", -77.03}};

Json trip_with(std::string costing) {
  Json trip = kGridTrip;
  trip["costing"] = std::move(costing);
  return trip;
}

// The answer must be the library's recorded trip, mapped: summary, first leg's shape and every
// manoeuvre taken from it.
void expect_mapped_from(const Json& answer, const Json& recorded) {
  const Json& trip = recorded["trip"];
  const Json& leg = trip["legs"][0];
  EXPECT_EQ(answer["trip"], trip);
  EXPECT_EQ(answer["summary"], (Json{{"length_km", trip["summary"]["length"]},
                                     {"time_seconds", trip["summary"]["time"]},
                                     {"has_toll", trip["summary"]["has_toll"]},
                                     {"has_ferry", trip["summary"]["has_ferry"]},
                                     {"has_highway", trip["summary"]["has_highway"]}}));
  EXPECT_EQ(answer["shape"], leg["shape"]);
  ASSERT_EQ(answer["maneuvers"].size(), leg["maneuvers"].size());
  for (size_t i = 0; i < leg["maneuvers"].size(); ++i) {
    const Json& want = leg["maneuvers"][i];
    const Json& got = answer["maneuvers"][i];
    SCOPED_TRACE("manoeuvre " + std::to_string(i));
    EXPECT_EQ(got["instruction"], want["instruction"]);
    EXPECT_EQ(got["street_names"], want.value("street_names", Json::array()));
    EXPECT_EQ(got["length_km"], want["length"]);
    EXPECT_EQ(got["time_seconds"], want["time"]);
    EXPECT_EQ(got["maneuver_type"], want["type"]);
    EXPECT_EQ(got["begin_shape_index"], want["begin_shape_index"]);
    EXPECT_EQ(got["end_shape_index"], want["end_shape_index"]);
    EXPECT_EQ(got["verbal_pre_transition"], want.value("verbal_pre_transition_instruction", Json()));
    EXPECT_EQ(got["verbal_post_transition"], want.value("verbal_post_transition_instruction", Json()));
  }
}

class ValhallaRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<routing::RoutingState>();  // the library this build carries
    app = assemble_with_routing(state);
  }
  void TearDown() override { app->runtime().shutdown(); }

  void init_over_grid() {
    unpack_grid_tiles(home.data_dir());
    ASSERT_EQ(ok(call(*app, "init_routing")), true);
  }

  Result<Json> route(const Json& request) { return call(*app, "get_route", {{"request", request}}); }

  ScopedDataHome home;
  std::shared_ptr<routing::RoutingState> state;
  std::shared_ptr<App> app;
};

TEST_F(ValhallaRouting, AnswersTheRecordedRoutes) {
  init_over_grid();
  expect_mapped_from(ok(route(kGridTrip)), recorded_answer("route-2pt"));
  expect_mapped_from(ok(route(trip_with("Walking"))), recorded_answer("route-pedestrian"));

  Json via = trip_with("auto");
  via["waypoints"] = Json::array({kThrough});
  auto through = ok(route(via));
  expect_mapped_from(through, recorded_answer("route-3pt-through"));
  EXPECT_EQ(through["trip"]["legs"].size(), 1u);  // the "through" point does not split the route
  EXPECT_EQ(through["trip"]["locations"].size(), 3u);
}

// Every costing text of the table routes, the three whose service limits the configuration adds
// included (without them the library crashes in its location search).
TEST_F(ValhallaRouting, EveryCostingRoutes) {
  init_over_grid();
  const Json by_car = recorded_answer("route-2pt")["trip"];
  const Json on_foot = recorded_answer("route-pedestrian")["trip"];
  struct Case {
    const char* costing;
    const Json* recorded;  // null: no recording, the route must merely be sound
  };
  const Case cases[] = {{"car", &by_car},     {"AUTO", &by_car},    {"Driving", &by_car},     {"horse", &by_car},
                        {"", &by_car},        {"walk", &on_foot},   {"pedestrian", &on_foot}, {"bike", nullptr},
                        {"Cycling", nullptr}, {"bicycle", nullptr}, {"truck", nullptr},       {"motorcycle", nullptr},
                        {"bus", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.costing);
    auto answer = route(trip_with(c.costing));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    if (c.recorded) {
      EXPECT_EQ((*answer)["trip"], *c.recorded);
      continue;
    }
    EXPECT_EQ((*answer)["trip"]["legs"].size(), 1u);
    EXPECT_GT((*answer)["summary"]["length_km"].get<double>(), 1.0);
    EXPECT_GE((*answer)["maneuvers"].size(), 2u);
    EXPECT_FALSE((*answer)["shape"].get<std::string>().empty());
  }
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
}

TEST_F(ValhallaRouting, LibraryRefusalsAreAnsweredAndTheEngineStaysUsable) {
  init_over_grid();
  Json nowhere = {{"start_lat", 0.0}, {"start_lon", 0.0}, {"end_lat", 0.1}, {"end_lon", 0.1}, {"costing", "auto"}};
  EXPECT_EQ(err(route(nowhere)), "Routing failed: " + routing::library_error_text(recorded_error("route-nowhere")));

  // 21 locations: start, 19 waypoints, destination; "auto" allows 20.
  Json many = trip_with("auto");
  many["waypoints"] = Json::array();
  for (int i = 0; i < 19; ++i) many["waypoints"].push_back(kThrough);
  EXPECT_EQ(err(route(many)), "Routing failed: " + routing::library_error_text(recorded_error("route-too-many")));
  many["waypoints"].erase(0);  // 20 locations route
  EXPECT_TRUE(route(many).has_value());

  expect_mapped_from(ok(route(kGridTrip)), recorded_answer("route-2pt"));
}

TEST_F(ValhallaRouting, NoTilesNoEngine) {
  // Missing folder: created, then refused. The library itself would accept it and fail later.
  EXPECT_EQ(err(call(*app, "init_routing")), R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))");
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "routing-tiles"));
  EXPECT_EQ(err(call(*app, "init_routing")), R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))");
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), false);

  // An engine installed before stays when a later init finds the folder emptied: it still routes
  // from the tiles it has read (an engine over the empty folder could not).
  init_over_grid();
  expect_mapped_from(ok(route(kGridTrip)), recorded_answer("route-2pt"));
  fs::remove_all(home.data_dir() / "routing-tiles");
  fs::create_directories(home.data_dir() / "routing-tiles");
  EXPECT_EQ(err(call(*app, "init_routing")), R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))");
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
  expect_mapped_from(ok(route(kGridTrip)), recorded_answer("route-2pt"));
}

TEST_F(ValhallaRouting, ShutdownThenRoute) {
  init_over_grid();
  EXPECT_TRUE(route(kGridTrip).has_value());
  EXPECT_EQ(ok(call(*app, "shutdown_routing")), nullptr);
  EXPECT_EQ(err(route(kGridTrip)), "Routing engine not initialized. Call init_routing first.");
  EXPECT_EQ(ok(call(*app, "init_routing")), true);
  expect_mapped_from(ok(route(kGridTrip)), recorded_answer("route-2pt"));
}

// Engines are replaced while routes run: every route answers in full from whichever engine it
// held, and the replaced engines are released without disturbing it.
TEST_F(ValhallaRouting, InitAgainWhileRoutesRun) {
  init_over_grid();
  Json via = trip_with("auto");
  via["waypoints"] = Json::array({kThrough});
  std::vector<std::future<Result<Json>>> routes;
  std::vector<std::future<Result<Json>>> inits;
  for (int i = 0; i < 6; ++i) {
    routes.push_back(start(*app, "get_route", {{"request", i % 2 ? via : kGridTrip}}));
    if (i % 2 == 0) inits.push_back(start(*app, "init_routing"));
  }
  for (auto& init : inits) {
    ASSERT_EQ(init.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(init.get().value_or(Json()), true);
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    ASSERT_EQ(routes[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto answer = routes[i].get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["trip"], recorded_answer(i % 2 ? "route-3pt-through" : "route-2pt")["trip"]);
  }
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
}

// The library's own log lines reach our log under the routing target, at their own level.
TEST(ValhallaLog, LibraryLinesGoToOurLogAtTheirLevel) {
  TempDir dir;
  const fs::path file = dir / "log.txt";
  std::FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  log::install(
      std::make_unique<log::Logger>(log::Filter::parse("tovra_maps_macos::routing=info"), log::Colour::Never, out));
  routing::send_library_log_to_ours();
  namespace vlog = valhalla::midgard::logging;
  vlog::Log("tile 2/000/742/011 is odd", vlog::LogLevel::LogWarn);
  vlog::Log("algorithm::bidirectional_a*", vlog::LogLevel::LogInfo);
  vlog::Log("expanded 12 edges", vlog::LogLevel::LogDebug);  // below the filter
  vlog::Log("custom directive", " [ERROR] ");
  log::init_from_env();
  std::fclose(out);

  const std::string text = read_file(file);
  EXPECT_NE(text.find("WARN  tovra_maps_macos::routing] tile 2/000/742/011 is odd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  tovra_maps_macos::routing] algorithm::bidirectional_a*\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR tovra_maps_macos::routing] custom directive\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("expanded 12 edges"), std::string::npos) << text;
}

// tovra-invoke prints one answer per line and nothing else on standard output, even with the
// routing log switched on: the library's lines go to the log on standard error.
TEST(ValhallaInvoke, RoutesOverTheGridWithOneAnswerPerLine) {
  TempDir home;
  unpack_grid_tiles(home / "tovra-maps");
  Json via = trip_with("auto");
  via["waypoints"] = Json::array({kThrough});
  auto run = run_invoke(home.path(),
                        {invocation("init_routing"), invocation("get_route", {{"request", kGridTrip}}),
                         invocation("get_route", {{"request", via}}), invocation("shutdown_routing"),
                         invocation("get_route", {{"request", kGridTrip}})},
                        {}, {"TOVRA_LOG=tovra_maps_macos::routing=trace"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 5u) << run.stderr_text;
  for (const auto& line : run.lines) EXPECT_TRUE(line.is_object() && line.size() == 1) << line.dump();
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], (Json{{"ok", true}}));
  expect_mapped_from(answers[1]["ok"], recorded_answer("route-2pt"));
  expect_mapped_from(answers[2]["ok"], recorded_answer("route-3pt-through"));
  EXPECT_EQ(answers[3], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[4], (Json{{"err", "Routing engine not initialized. Call init_routing first."}}));
  EXPECT_NE(run.stderr_text.find("tovra_maps_macos::routing] algorithm::bidirectional_a*"), std::string::npos)
      << run.stderr_text;
}

}  // namespace
}  // namespace tovra::test
