// The routing commands through the real command table, over a stand-in engine library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "routing/command_harness.h"
#include "routing/routing_state.h"
#include "routing/standin_engine.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

void put_tiles(const fs::path& data_dir) {
  fs::create_directories(data_dir / "routing-tiles");
  // Single quotes let the shell take a path with spaces or double quotes as it stands; a path with
  // a single quote would break the command.
  std::string command = "tar -xf '" + (valhalla_fixtures() / "grid_routing.tar").string() + "' -C '" +
                        (data_dir / "routing-tiles").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

const Json kGridTrip = {
    {"start_lat", 38.89371}, {"start_lon", -77.037}, {"end_lat", 38.90629}, {"end_lon", -77.023}, {"costing", "car"}};

class RoutingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    library = std::make_shared<StandInLibrary>();
    for (const char* name : {"route-2pt", "route-3pt-through", "route-pedestrian", "route-nowhere", "route-too-many"})
      library->can_fixture(valhalla_fixtures(), name);
    // The test keeps its own pointer to the state the commands use, so it can read config_path
    // directly.
    state = std::make_shared<routing::RoutingState>(library);
    app = assemble_with_routing(state);
  }
  void TearDown() override { app->runtime().shutdown(); }

  void init_with_tiles() {
    put_tiles(home.data_dir());
    // A failed ASSERT leaves only this helper; the test body carries on after it.
    ASSERT_EQ(ok(call(*app, "init_routing")), true);
  }

  // Declared first, so it is destroyed last, after the app, the state and the library.
  ScopedDataHome home;
  std::shared_ptr<StandInLibrary> library;
  std::shared_ptr<routing::RoutingState> state;
  std::shared_ptr<App> app;
};

TEST_F(RoutingCommands, NoEngineBeforeInitAndAfterShutdown) {
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), false);
  EXPECT_EQ(err(call(*app, "get_route", {{"request", kGridTrip}})),
            "Routing engine not initialized. Call init_routing first.");
  EXPECT_EQ(ok(call(*app, "shutdown_routing")), nullptr);  // nothing installed: still no error

  init_with_tiles();
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
  EXPECT_EQ(ok(call(*app, "shutdown_routing")), nullptr);
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), false);
  // The engine's destructor lowers this count, so zero shows that shutdown destroyed the engine
  // rather than just hiding it.
  EXPECT_EQ(library->shared().engines_alive, 0);
  EXPECT_EQ(err(call(*app, "get_route", {{"request", kGridTrip}})),
            "Routing engine not initialized. Call init_routing first.");
  EXPECT_TRUE(state->config_path.has_value());  // kept by shutdown
}

TEST_F(RoutingCommands, InitBuildsTheConfigurationOverTheTileFolderAndRecordsThePath) {
  init_with_tiles();
  const fs::path tiles = home.data_dir() / "routing-tiles";
  ASSERT_EQ(library->shared().configs.size(), 1u);
  auto config = Json::parse(library->shared().configs[0]);
  EXPECT_EQ(config["mjolnir"]["tile_dir"], tiles.string());
  EXPECT_EQ(state->config_path, (home.data_dir() / "valhalla_config.json").string());

  EXPECT_EQ(ok(call(*app, "init_routing", {{"configPath", "relative/any.json"}})), true);
  EXPECT_EQ(state->config_path, "relative/any.json");
  EXPECT_FALSE(fs::exists("relative/any.json"));  // only recorded
  // A null configPath counts as absent: the recorded path goes back to the default in the data
  // directory.
  EXPECT_EQ(ok(call(*app, "init_routing", {{"configPath", nullptr}})), true);
  EXPECT_EQ(state->config_path, (home.data_dir() / "valhalla_config.json").string());
}

TEST_F(RoutingCommands, SecondInitReplacesAndReleasesTheFirstEngine) {
  init_with_tiles();
  EXPECT_EQ(ok(call(*app, "init_routing")), true);
  EXPECT_EQ(library->shared().engines_created, 2);
  // Two built but one alive means the first engine was destroyed by the time the second init had
  // answered.
  EXPECT_EQ(library->shared().engines_alive, 1);
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
}

TEST_F(RoutingCommands, InitWithoutTilesFailsAndKeepsTheEngineInstalledBefore) {
  // Missing folder: created, then refused.
  fs::remove_all(home.data_dir() / "routing-tiles");
  EXPECT_EQ(err(call(*app, "init_routing")), R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))");
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "routing-tiles"));
  EXPECT_FALSE(state->config_path.has_value());

  init_with_tiles();
  const auto path_before = state->config_path;
  fs::remove_all(home.data_dir() / "routing-tiles");
  // This time the folder exists but is empty, which is refused in the same way.
  fs::create_directories(home.data_dir() / "routing-tiles");
  EXPECT_EQ(err(call(*app, "init_routing", {{"configPath", "/elsewhere.json"}})),
            R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))");
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), true);
  // A refused init must leave the old path in place, not record /elsewhere.json.
  EXPECT_EQ(state->config_path, path_before);
  EXPECT_TRUE(call(*app, "get_route", {{"request", kGridTrip}}).has_value());
}

TEST_F(RoutingCommands, LibraryFailuresAreReportedInTheirQuotedForm) {
  put_tiles(home.data_dir());
  // The message comes back escaped: in the raw string expected below, the newline has become a
  // backslash followed by an n, and each quote has gained a backslash.
  library->shared().create_error = "tile \"7\" unreadable\nat offset 3";
  EXPECT_EQ(err(call(*app, "init_routing")),
            R"(Failed to initialize Valhalla actor: Error("tile \"7\" unreadable\nat offset 3"))");
  // Cleared so that the next failure can come only from parse_config.
  library->shared().create_error.reset();
  library->shared().config_error = "expected value";
  EXPECT_EQ(err(call(*app, "init_routing")), R"(Failed to load Valhalla config: Error("expected value"))");
  EXPECT_EQ(ok(call(*app, "is_routing_ready")), false);
}

TEST_F(RoutingCommands, TileFolderWithAQuoteInItsPathWorks) {
  TempDir odd;
  // These quotes need escaping in the configuration text; pasted in raw, they would end the JSON
  // string early and parse_config would refuse the text.
  const fs::path home_with_quote = odd / "say \"cheese\"";
  fs::create_directories(home_with_quote);
  // The app is already assembled here, so the test also requires the data directory to be looked
  // up when the command runs, not at start.
  setenv("XDG_DATA_HOME", home_with_quote.c_str(), 1);
  put_tiles(home_with_quote / "tovra-maps");
  EXPECT_EQ(ok(call(*app, "init_routing")), true);
  auto config = Json::parse(library->shared().configs.back());
  EXPECT_EQ(config["mjolnir"]["tile_dir"], (home_with_quote / "tovra-maps" / "routing-tiles").string());
  setenv("XDG_DATA_HOME", home.home().c_str(), 1);
}

TEST_F(RoutingCommands, RoutesWithTheRealLibrarysAnswers) {
  init_with_tiles();
  auto two = ok(call(*app, "get_route", {{"request", kGridTrip}}));
  const Json library_answer = Json::parse(read_text_file(valhalla_fixtures() / "answers" / "route-2pt.json"));
  EXPECT_EQ(two["trip"], library_answer["trip"]);
  EXPECT_EQ(two["shape"], library_answer["trip"]["legs"][0]["shape"]);
  EXPECT_EQ(two["maneuvers"].size(), library_answer["trip"]["legs"][0]["maneuvers"].size());

  Json walk = kGridTrip;
  // Costing is matched without regard to case: WALK has to produce the pedestrian request text, or
  // the recorded walking answer would not be found.
  walk["costing"] = "WALK";
  auto walked = ok(call(*app, "get_route", {{"request", walk}}));
  EXPECT_EQ(walked["trip"],
            Json::parse(read_text_file(valhalla_fixtures() / "answers" / "route-pedestrian.json"))["trip"]);

  Json via = kGridTrip;
  via["waypoints"] = Json::array({{{"lat", 38.8991}, {"lon", -77.03}}});
  via["costing"] = "auto";
  auto through = ok(call(*app, "get_route", {{"request", via}}));
  EXPECT_EQ(through["summary"]["length_km"],
            Json::parse(read_text_file(valhalla_fixtures() / "answers" /
                                       "route-3pt-through.json"))["trip"]["summary"]["length"]);
}

TEST_F(RoutingCommands, LibraryRefusalsAndFailuresKeepTheEngineUsable) {
  init_with_tiles();
  Json nowhere = {{"start_lat", 0}, {"start_lon", 0}, {"end_lat", 0.1}, {"end_lon", 0.1}, {"costing", "auto"}};
  EXPECT_EQ(err(call(*app, "get_route", {{"request", nowhere}})),
            R"(Routing failed: Error("No suitable edges near location"))");

  Json many = kGridTrip;
  many["costing"] = "auto";
  many["waypoints"] = Json::array();
  // Start, 19 waypoints and destination make 21 locations, one more than the 20 named in the
  // error.
  for (int i = 0; i < 19; ++i) many["waypoints"].push_back({{"lat", 38.8991}, {"lon", -77.03}});
  EXPECT_EQ(err(call(*app, "get_route", {{"request", many}})),
            R"(Routing failed: Error("Exceeded max locations: 20"))");

  // A request the library will not parse.
  Json refused = kGridTrip;
  refused["costing"] = "bus";
  // This is the lookup key, so it must match the generated request exactly: keys in alphabetical
  // order, no spaces, both ends of type "break". One differing byte would miss the entry and give
  // a routing failure instead of a parse failure.
  std::string bus_text =
      R"({"costing":"bus","directions_options":{"language":"en-US","units":"kilometers"},)"
      R"("locations":[{"lat":38.89371,"lon":-77.037,"type":"break"},{"lat":38.90629,"lon":-77.023,"type":"break"}]})";
  library->shared().canned[bus_text] = CannedRoute{"Failed to parse json request", std::nullopt, {}};
  EXPECT_EQ(err(call(*app, "get_route", {{"request", refused}})),
            R"(Failed to parse route request: Error("Failed to parse json request"))");

  // From here a request text without a canned entry gets an answer marked Protobuf, which the
  // command refuses.
  library->shared().fallback = CannedRoute{std::nullopt, std::nullopt, {"\x08\x01", routing::AnswerFormat::Protobuf}};
  Json other = kGridTrip;
  // Changing the latitude gives a text that was not canned, so the lookup reaches the fallback.
  // The unchanged trip below still finds its own entry first.
  other["end_lat"] = 38.9;
  EXPECT_EQ(err(call(*app, "get_route", {{"request", other}})), "Unexpected protobuf response");

  EXPECT_TRUE(call(*app, "get_route", {{"request", kGridTrip}}).has_value());
}

TEST_F(RoutingCommands, RequestArgumentErrorsComeFromTheFramework) {
  init_with_tiles();
  Json missing = kGridTrip;
  missing.erase("costing");
  EXPECT_EQ(err(call(*app, "get_route", {{"request", missing}})),
            "invalid args `request` for command `get_route`: missing field `costing`");
  EXPECT_TRUE(err(call(*app, "get_route")).starts_with("invalid args `request` for command `get_route`"));
  EXPECT_EQ(err(call(*app, "get_route", {{"request", 5}})),
            "invalid args `request` for command `get_route`: invalid type: integer `5`, expected struct RouteRequest");
  // No request text was recorded, so the bad arguments were turned away before the engine was
  // asked to parse anything.
  EXPECT_TRUE(library->shared().requests.empty());
}

// A route holds the engine: is_routing_ready waits for it, and init_routing builds its new engine
// meanwhile but installs it only after the route has answered.
TEST_F(RoutingCommands, RoutesRunOneAtATimeAndReadinessWaitsForARunningRoute) {
  init_with_tiles();
  // Must come before the route starts, or the route could finish without being held.
  library->hold_routes();
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };

  auto route = start(*app, "get_route", {{"request", kGridTrip}});
  // Makes sure the route already holds the first engine before the second init begins.
  library->wait_until_route_waiting();

  auto reinit = start(*app, "init_routing");
  {
    std::unique_lock lock(library->shared().mutex);
    // create_engine signals this change, so passing the wait proves that the new engine is built
    // while the route is still held.
    library->shared().changed.wait(lock, [&] { return library->shared().engines_created == 2; });
  }
  // Needs a thread of its own: the call blocks until the route ends, and on the test's thread
  // release_routes would then never be reached.
  std::thread ready_caller([&] {
    auto ready = call(*app, "is_routing_ready");  // synchronous: blocks inside the dispatcher
    note("ready");
    EXPECT_EQ(ready.value_or(Json()), true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // give a wrong order its chance
  EXPECT_EQ(reinit.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(library->shared().engines_alive, 2);  // the running route's engine is still there
  // Noted before the actual release, so a correctly waiting "ready" cannot get into the list ahead
  // of it.
  note("release");
  library->release_routes();

  ASSERT_EQ(route.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(route.get().has_value());
  // After the join nothing else appends to order, so it can be read below without the lock.
  ready_caller.join();
  ASSERT_EQ(reinit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(reinit.get().value_or(Json()), true);
  EXPECT_EQ(order, (std::vector<std::string>{"release", "ready"}));
  EXPECT_EQ(library->shared().engines_alive, 1);
}

TEST_F(RoutingCommands, RegionListingThroughTheCommand) {
  EXPECT_EQ(ok(call(*app, "get_available_routing_regions")), Json::array());
  fs::remove_all(home.data_dir() / "routing-tiles");
  EXPECT_EQ(ok(call(*app, "get_available_routing_regions")), Json::array());
  write_file(home.data_dir() / "routing-tiles" / "usa_north_carolina_routing.tar", "12345");
  put_tiles(home.data_dir());
  // The id is the file name without .tar; the display name drops "_routing" and moves the country
  // to the end. The size is the five bytes written above, and the unpacked tiles add no entries.
  EXPECT_EQ(ok(call(*app, "get_available_routing_regions")), Json::array({{{"id", "usa_north_carolina_routing"},
                                                                           {"name", "North Carolina, USA"},
                                                                           {"loaded", false},
                                                                           {"size_bytes", 5}}}));
}

}  // namespace
}  // namespace tovra::test
