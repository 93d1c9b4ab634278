#pragma once
// An application with the real add-ons behind the real grant check, driven as a page would:
// from the application's own page in window "main" unless a case says otherwise.
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "framework/acl.h"
#include "framework/app.h"
#include "main/app_config.h"
#include "main/startup.h"
#include "support/temp_dir.h"

namespace tovra::test {

// Sets an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

struct AddonHarness {
  ScopedDataHome data_home;
  main::AppContext context = main::build_context();
  std::shared_ptr<App> app;

  // The application ends as the program's does: its tasks and transfers are stopped (requests
  // still waiting for a server included), so nothing of it outlives the test.
  ~AddonHarness() { stop(); }
  void stop() {
    if (app) app->shutdown(std::chrono::seconds(10));
  }

  void make(const std::function<void(App&)>& register_addons) {
    stop();
    app = App::create(main::default_settings());
    register_addons(*app);
    app->set_invoke_gate(acl::gate(context.grants));
  }
  void make_headless() {
    make([&](App& a) { addons::register_headless_addons(a, main::addon_settings(context)); });
  }

  Result<OrderedJson> call(const std::string& command, Json args = Json::object(), const std::string& window = "main",
                           InvokeSource::Kind kind = InvokeSource::Kind::OwnPage) {
    std::promise<Result<OrderedJson>> answer;
    auto done = answer.get_future();
    app->invoke(command, std::move(args), InvokeSource{kind, window, "tovra://localhost/index.html"},
                [&](Result<OrderedJson> result) { answer.set_value(std::move(result)); });
    return done.get();
  }
  // The answer of a call that must succeed.
  OrderedJson ok(const std::string& command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : OrderedJson();
  }
  std::string error(const std::string& command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
};

}  // namespace tovra::test
