#pragma once
// Drives commands in-process through the program's real command table and waits for the answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "geocoding/geocoding_state.h"
#include "main/command_table.h"
#include "main/startup.h"
#include "routing/routing_state.h"
#include "sqlite_search/sqlite_search_state.h"

namespace tovra::test {

// The application as start-up assembles it, but with `routing` as its routing state (so a test
// can give it a stand-in engine library).
inline std::shared_ptr<App> assemble_with_routing(std::shared_ptr<routing::RoutingState> routing) {
  auto app = App::create(main::default_settings());
  app->states().manage(std::move(routing));
  app->states().manage(std::make_shared<geocoding::GeocodingState>());
  app->states().manage(std::make_shared<sqlite_search::SqliteSearchState>());
  app->set_command_handler([](Invocation inv) { return main::CommandTable::program().dispatch(std::move(inv)); });
  return app;
}

// Starts a command; the future holds its answer.
inline std::future<Result<Json>> start(App& app, const std::string& name, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  app.invoke(name, std::move(args), {}, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  return future;
}

// Runs a command to its answer. The bound only proves nothing hangs; under ThreadSanitizer, which
// slows memory-heavy work many times over, it is wider.
#ifdef __SANITIZE_THREAD__
inline constexpr std::chrono::seconds kAnswerBound{600};
#else
inline constexpr std::chrono::seconds kAnswerBound{60};
#endif
inline Result<Json> call(App& app, const std::string& name, Json args = Json::object()) {
  auto future = start(app, name, std::move(args));
  if (future.wait_for(kAnswerBound) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return fail("no answer");
  }
  return future.get();
}

// The answer's value; the test fails on an error text.
inline Json ok(const Result<Json>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Json();
}

inline std::string err(const Result<Json>& r) {
  EXPECT_FALSE(r.has_value()) << (r ? r->dump() : "");
  return r ? std::string() : r.error();
}

}  // namespace tovra::test
