/*
 * Checks what exists once the app is assembled and how its start-up helpers behave. The first test
 * reads the registered states before any command has run, the second prepares the data directory
 * by a separate call, and the last two run a closure on the start-up thread, whose result decides
 * whether the process goes on or exits.
 */
#include <gtest/gtest.h>

#include "alerts/alert_state.h"
#include "geocoding/geocoding_state.h"
#include "main/startup.h"
#include "p2p/p2p_state.h"
#include "routing/routing_state.h"
#include "sqlite_search/sqlite_search_state.h"
#include "support/temp_dir.h"

TEST(Startup, RegistersTheFiveStatesEmpty) {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto routing = app->states().get<tovra::routing::RoutingState>();
  ASSERT_TRUE(routing);
  EXPECT_FALSE(routing->config_path.has_value());
  EXPECT_TRUE(routing->loaded_regions.empty());
  ASSERT_TRUE(app->states().get<tovra::geocoding::GeocodingState>());
  auto alerts = app->states().get<tovra::alerts::AlertState>();
  ASSERT_TRUE(alerts);
  EXPECT_TRUE(alerts->settings_copy().enabled);
  EXPECT_EQ(alerts->settings_copy().poll_interval_secs, 300u);
  EXPECT_EQ(alerts->settings_copy().min_severity, 2);
  EXPECT_FALSE(alerts->polling_wanted());
  auto p2p = app->states().get<tovra::p2p::P2PState>();
  ASSERT_TRUE(p2p);
  EXPECT_FALSE(p2p->inner.lock()->server_port.has_value());
  EXPECT_TRUE(p2p->inner.lock()->device_id.empty());
  ASSERT_TRUE(app->states().get<tovra::sqlite_search::SqliteSearchState>());
}

TEST(Startup, FoldersAreCreatedAndExistingOnesLeftAlone) {
  tovra::test::ScopedDataHome home;
  // A file where a folder belongs is left alone.
  tovra::test::write_file(home.data_dir() / "poi-data", "not a folder");
  auto app = tovra::main::assemble(tovra::main::default_settings());
  tovra::main::setup_data_directory(*app);
  for (const char* folder : {"routing-tiles", "address-data", "map-tiles", "offline-styles"})
    EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / folder)) << folder;
  EXPECT_EQ(tovra::test::read_file(home.data_dir() / "poi-data"), "not a folder");
}

TEST(StartupDeathTest, ContextFailureExitsWith101) {
  // This style runs the test binary afresh for the child process instead of going on from a bare
  // fork, which matters for code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tovra::main::run_on_large_stack("context", [] { return false; }), ::testing::ExitedWithCode(101),
              "failed during creation");
}

TEST(Startup, ContextThreadHasALargeStack) {
  size_t stack = 0;
  // The closure measures the thread it runs on. It returns true because false would end the
  // process with code 101, as the test above shows.
  tovra::main::run_on_large_stack("context", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return true;
  });
  // The limit is 8 MiB, or 8388608 bytes; a closure that had not run would leave 0 and fail.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}
