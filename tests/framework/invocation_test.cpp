/*
 * Checks how an App routes a named command to a handler and brings back exactly one answer. A call
 * passes the gate, then goes to the command handler or, for a name of the form
 * plugin:module|command, to that module's add-on; a handler returns false for a name it does not
 * know. The answer comes from resolve or reject on the Invocation, or from the framework if the
 * Invocation is dropped unanswered. The registry of shared state that handlers draw on and the
 * event sinks are covered as well.
 */
#include <gtest/gtest.h>

#include "support/app_invoke.h"

#include <future>
#include <thread>

#include "framework/app.h"

using tovra::Json;
using tovra::Result;

namespace {

// A state type carries its name in kTypeName, which the fatal message of a second registration
// quotes, so the death test below depends on this exact string.
struct DemoState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::demo::DemoState";
  int value = 7;
};

// Is not registered in these tests; it shows that the lookup goes by type and does not hand out
// another type's object.
struct OtherState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::demo::OtherState";
};

TEST(StateRegistry, OneObjectPerType) {
  tovra::StateRegistry registry;
  EXPECT_EQ(registry.get<DemoState>(), nullptr);
  auto first = std::make_shared<DemoState>();
  registry.manage(first);
  EXPECT_EQ(registry.get<DemoState>(), first);
  // The refused object is dropped and the first stays in place, unlike manage, which ends the
  // process on a second registration.
  EXPECT_FALSE(registry.try_manage(std::make_shared<DemoState>()));
  EXPECT_EQ(registry.get<DemoState>(), first);
  EXPECT_EQ(registry.get<OtherState>(), nullptr);
}

TEST(StateRegistryDeathTest, SecondRegistrationIsFatalWithTheTypeName) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so
  // threads of the parent process cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tovra::StateRegistry registry;
        registry.manage(std::make_shared<DemoState>());
        registry.manage(std::make_shared<DemoState>());
      },
      "state for type 'tovra_maps_macos::demo::DemoState' is already being managed");
}

TEST(Invocation, StateErrorNamesFieldAndCommand) {
  auto app = tovra::App::create({});
  app->set_command_handler([](tovra::Invocation inv) {
    auto state = inv.state<DemoState>("state");
    if (!state)
      inv.reject(state.error());
    else
      inv.resolve((*state)->value);
    return true;
  });
  EXPECT_EQ(tovra::test::invoke_and_wait(app, "storage_get_pins").error(),
            "state not managed for field `state` on command `storage_get_pins`. You must call `.manage()` before using "
            "this command");
  // The state is added after the handler was set and has already failed once: the lookup happens
  // on each call, so the same handler now succeeds.
  app->states().manage(std::make_shared<DemoState>());
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "storage_get_pins"), Json(7));
}

TEST(Invocation, AnsweredExactlyOnce) {
  auto app = tovra::App::create({});
  app->set_command_handler([](tovra::Invocation inv) {
    inv.resolve("first");
    inv.resolve("second");
    inv.reject("third");
    return true;
  });
  std::atomic<int> answers{0};
  std::promise<Result<Json>> got;
  app->invoke("x", Json::object(), {}, [&](Result<Json> r) {
    // Only the first answer sets the promise, since a second set_value would throw; further
    // answers would show up in the counter.
    if (answers.fetch_add(1) == 0) got.set_value(std::move(r));
  });
  EXPECT_EQ(*got.get_future().get(), Json("first"));
  EXPECT_EQ(answers.load(), 1);
}

TEST(Invocation, DroppedWithoutAnswerIsAnsweredWithAnError) {
  auto app = tovra::App::create({});
  // A weak pointer, because the app holds this handler and a strong one would keep the app alive
  // through itself.
  app->set_command_handler([app_weak = std::weak_ptr<tovra::App>(app)](tovra::Invocation inv) {
    // Handled, but the task forgets to answer.
    app_weak.lock()->runtime().spawn([inv]() {});
    // True means the command was taken, so this is not a "not found" case. The spawned task holds
    // a copy of the invocation, and the error answer comes once the last copy is gone.
    return true;
  });
  auto answer = tovra::test::invoke_and_wait(app, "forgetful");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "command forgetful ended without an answer");
}

TEST(Invocation, UnhandledNamesAreNotFoundAndAddonsRouteByModule) {
  auto app = tovra::App::create({});
  app->set_command_handler([](tovra::Invocation inv) {
    if (inv.command() != "known") return false;
    inv.resolve(true);
    return true;
  });
  // The add-on gets the command without its prefix: plugin:autostart|is_enabled arrives here as
  // "is_enabled".
  app->register_addon("autostart", [](std::string_view cmd, tovra::Invocation inv) {
    if (cmd != "is_enabled") return false;
    inv.resolve(false);
    return true;
  });
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "known"), Json(true));
  EXPECT_EQ(tovra::test::invoke_and_wait(app, "unknown").error(), "Command unknown not found");
  EXPECT_EQ(*tovra::test::invoke_and_wait(app, "plugin:autostart|is_enabled"), Json(false));
  // An add-on names the missing command without its module; a module nobody registered is named.
  EXPECT_EQ(tovra::test::invoke_and_wait(app, "plugin:autostart|nope").error(), "Command nope not found");
  EXPECT_EQ(tovra::test::invoke_and_wait(app, "plugin:dialog|open").error(), "plugin dialog not found");
}

TEST(Invocation, GateRefusesBeforeAnyHandlerRuns) {
  auto app = tovra::App::create({});
  std::atomic<int> ran{0};
  app->set_command_handler([&](tovra::Invocation inv) {
    ++ran;
    inv.resolve(nullptr);
    return true;
  });
  // An error from the gate becomes the answer and the handler is not called; an empty result lets
  // the call through.
  app->set_invoke_gate([](const tovra::Invocation& inv) -> Result<void> {
    if (inv.source().kind == tovra::InvokeSource::Kind::LocalFile)
      return tovra::fail("Command " + inv.command() + " not allowed by ACL");
    return {};
  });
  std::promise<Result<Json>> got;
  app->invoke("get_app_version", Json::object(), {tovra::InvokeSource::Kind::LocalFile, "main", "localfile://x"},
              [&](Result<Json> r) { got.set_value(std::move(r)); });
  EXPECT_EQ(got.get_future().get().error(), "Command get_app_version not allowed by ACL");
  // The error text alone would not prove that the handler stayed out; the counter does.
  EXPECT_EQ(ran.load(), 0);
}

TEST(Events, ReachEverySink) {
  auto app = tovra::App::create({});
  auto a = std::make_shared<tovra::RecordingEventSink>();
  auto b = std::make_shared<tovra::RecordingEventSink>();
  app->add_event_sink(a);
  app->add_event_sink(b);
  app->emit("download-progress", Json{{"region_id", "r1"}});
  // Read straight after emit without waiting, so the test relies on emit having delivered to the
  // sinks before it returns.
  ASSERT_EQ(a->events().size(), 1u);
  EXPECT_EQ(a->events()[0].name, "download-progress");
  EXPECT_EQ(b->events()[0].payload, (Json{{"region_id", "r1"}}));
}

}  // namespace

// The answer is compared as text, because comparing parsed objects could hide a changed order. A
// map sorted by key would give addresses, error, port, success.
TEST(Invocation, AnswersKeepTheMemberOrderTheCommandGave) {
  auto app = tovra::App::create({});
  app->set_command_handler([](tovra::Invocation inv) {
    tovra::OrderedJson record;
    record["success"] = true;
    record["port"] = 8080;
    record["addresses"] = tovra::Json::array();
    record["error"] = nullptr;
    inv.resolve(record);
    return true;
  });
  auto answer = tovra::test::invoke_ordered(app, "start_p2p_server");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"success":true,"port":8080,"addresses":[],"error":null})");
}
