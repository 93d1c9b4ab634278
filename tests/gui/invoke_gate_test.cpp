/*
 * Sends commands through an assembled application with the invocation gate installed and checks
 * who gets an answer. The sender's kind and address go in with each command; the gate lets it
 * through to the command or add-on, or it is refused with a fixed text. The autostart add-on
 * behind it is the real one, writing to a temporary configuration folder, so an effect can be told
 * from a mere answer.
 */
#include "main/gui/invoke_gate.h"

#include <gtest/gtest.h>

#include <future>

#include "gui/fakes.h"
#include "main/startup.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

using Kind = InvokeSource::Kind;

// The order of the members matters: the folder exists before the variable points to it, and the
// variable is set before the autostart object is built.
struct GateFixture : ::testing::Test {
  ScopedDataHome data_home;
  TempDir config_home;
  ScopedEnv config_env{"XDG_CONFIG_HOME", config_home.path().string()};
  std::shared_ptr<addons::XdgAutostart> autostart = std::make_shared<addons::XdgAutostart>(
      "tovra-maps", "Tovra Maps", "/usr/bin/tovra-maps", std::vector<std::string>{"--minimized"});
  std::shared_ptr<App> app;

  void SetUp() override {
    app = main::assemble(main::default_settings(), [&](App& a) { addons::register_autostart(a, autostart); });
    app->set_invoke_gate(main::gui::check_invocation);
  }

  // Blocks until the callback has delivered the result, which is why the callback may refer to the
  // local promise.
  Result<OrderedJson> invoke(const std::string& command, Kind kind, const std::string& url) {
    std::promise<Result<OrderedJson>> answer;
    app->invoke(command, Json::object(), InvokeSource{kind, "main", url},
                [&](Result<OrderedJson> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }
};

TEST_F(GateFixture, OwnPagesReachCommandsAndTheAutostartAddon) {
  EXPECT_EQ(invoke("get_app_version", Kind::OwnPage, "tovra://localhost/index.html"), OrderedJson("1.2.1"));
  EXPECT_EQ(invoke("plugin:autostart|is_enabled", Kind::OwnPage, "tovra://localhost/index.html"), OrderedJson(false));
  EXPECT_EQ(invoke("plugin:autostart|enable", Kind::OwnPage, "tovra://localhost/index.html"), OrderedJson(nullptr));
  // The order of these calls counts: the state reads false, is switched on, and now reads true. A
  // native sender passes with an empty address.
  EXPECT_EQ(invoke("plugin:autostart|is_enabled", Kind::Native, ""), OrderedJson(true));
}

// The list mixes existing commands with an add-on and a command that do not exist. All get the
// same refusal, so the sender's kind is judged before any lookup and the answer does not tell
// which commands exist.
TEST_F(GateFixture, DownloadedAndRemotePagesReachNothing) {
  struct Case {
    Kind kind;
    std::string url;
  } senders[] = {{Kind::LocalFile, "http://localfile.localhost/map-tiles/page.html"},
                 {Kind::LocalFile, "localfile://localhost/page.html"},
                 {Kind::Remote, "https://tovra-maps.example/"}};
  for (const auto& sender : senders) {
    for (std::string command : {"get_app_version", "show_main_window", "plugin:autostart|enable",
                                "plugin:clipboard-manager|read_text", "no_such_command"}) {
      auto answer = invoke(command, sender.kind, sender.url);
      ASSERT_FALSE(answer) << command << " from " << sender.url;
      EXPECT_EQ(answer.error(), "Command " + command + " not allowed by ACL");
    }
  }
  // The refused enable changed nothing.
  EXPECT_EQ(autostart->is_enabled(), Result<bool>(false));
}

// Three different refusals for a sender that is allowed in: an add-on that is not registered, a
// registered add-on with a command not granted, and an unknown command of the application.
TEST_F(GateFixture, UnknownModulesAndCommandsAreNamed) {
  const std::string own = "tovra://localhost/index.html";
  EXPECT_EQ(invoke("plugin:clipboard-manager|read_text", Kind::OwnPage, own).error(),
            "plugin clipboard-manager not found");
  // A command that no grant names never reaches the add-on.
  EXPECT_EQ(invoke("plugin:autostart|toggle", Kind::OwnPage, own).error(),
            "Command plugin:autostart|toggle not allowed by ACL");
  EXPECT_EQ(invoke("no_such_command", Kind::OwnPage, own).error(), "Command no_such_command not found");
}

}  // namespace
}  // namespace tovra::test
