// The check in front of every invocation, as a table: who sends what, and what comes back.
#include <gtest/gtest.h>

#include <future>

#include "framework/acl.h"
#include "main/app_config.h"
#include "main/startup.h"
#include "support/temp_dir.h"

namespace tovra::acl {
namespace {

using Kind = InvokeSource::Kind;

constexpr const char* kOwnPage = "tovra://localhost/index.html";

struct GrantCheck : ::testing::Test {
  test::ScopedDataHome data_home;
  std::shared_ptr<App> app;
  std::vector<std::string> reached;  // "module|command" of every call an add-on received

  void SetUp() override {
    app = main::assemble(main::default_settings(), [&](App& a) {
      // Recording add-ons: they take the commands they know and leave the rest unhandled.
      for (std::string module : {"fs", "autostart", "window"}) {
        a.register_addon(module, [this, module](std::string_view command, Invocation inv) {
          if (command == "scope-app-index" || command == "scope-app-recursive") return false;
          reached.push_back(module + "|" + std::string(command));
          inv.resolve("reached");
          return true;
        });
      }
    });
    app->set_invoke_gate(gate(main::build_context().grants));
  }

  Result<OrderedJson> invoke(const std::string& command, Kind kind, const std::string& window, const std::string& url) {
    std::promise<Result<OrderedJson>> answer;
    app->invoke(command, Json::object(), InvokeSource{kind, window, url},
                [&](Result<OrderedJson> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }
};

TEST_F(GrantCheck, Table) {
  struct Case {
    std::string command;
    Kind kind;
    std::string window;
    std::string url;
    std::string expected;  // "" = the add-on or the command ran
  } cases[] = {
      // Granted add-on commands from both windows of our own pages.
      {"plugin:fs|read_file", Kind::OwnPage, "main", kOwnPage, ""},
      {"plugin:fs|exists", Kind::OwnPage, "splashscreen", "tovra://localhost/splashscreen.html", ""},
      {"plugin:autostart|enable", Kind::OwnPage, "main", kOwnPage, ""},
      {"plugin:window|title", Kind::OwnPage, "main", kOwnPage, ""},
      // Another window label, an ungranted command, a case difference, an unknown module.
      {"plugin:fs|read_file", Kind::OwnPage, "main2", kOwnPage, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:fs|copy_file", Kind::OwnPage, "main", kOwnPage, "Command plugin:fs|copy_file not allowed by ACL"},
      {"plugin:window|create", Kind::OwnPage, "main", kOwnPage, "Command plugin:window|create not allowed by ACL"},
      {"plugin:FS|read_file", Kind::OwnPage, "main", kOwnPage, "Command plugin:FS|read_file not allowed by ACL"},
      {"plugin:os|hostname", Kind::OwnPage, "main", kOwnPage, "Command plugin:os|hostname not allowed by ACL"},
      {"plugin:shell|execute", Kind::OwnPage, "main", kOwnPage, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:nosuch|thing", Kind::OwnPage, "main", kOwnPage, "Command plugin:nosuch|thing not allowed by ACL"},
      {"plugin:", Kind::OwnPage, "main", kOwnPage, "Command plugin: not allowed by ACL"},
      // Granted, but no add-on of that module; granted, but the add-on has no such command.
      {"plugin:clipboard-manager|write_text", Kind::OwnPage, "main", kOwnPage, "plugin clipboard-manager not found"},
      {"plugin:global-shortcut|register", Kind::OwnPage, "main", kOwnPage, "plugin global-shortcut not found"},
      {"plugin:http|fetch", Kind::OwnPage, "main", kOwnPage, "plugin http not found"},
      {"plugin:fs|scope-app-index", Kind::OwnPage, "main", kOwnPage, "Command scope-app-index not found"},
      // The program's own commands: own pages of either window, never a foreign page.
      {"get_app_version", Kind::OwnPage, "splashscreen", "tovra://localhost/splashscreen.html", ""},
      {"get_app_version", Kind::OwnPage, "main2", kOwnPage, ""},
      {"no_such_command", Kind::OwnPage, "main", kOwnPage, "Command no_such_command not found"},
      {"get_app_version", Kind::LocalFile, "main", "localfile://localhost/page.html",
       "Command get_app_version not allowed by ACL"},
      {"get_route", Kind::Remote, "main", "https://tovra-maps.example/", "Command get_route not allowed by ACL"},
      // Add-on commands from foreign pages: downloaded data and remote pages get nothing.
      {"plugin:fs|read_file", Kind::LocalFile, "main", "http://localfile.localhost/x.html",
       "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:autostart|enable", Kind::Remote, "main", "https://tovra-maps.example/",
       "Command plugin:autostart|enable not allowed by ACL"},
  };
  for (const auto& c : cases) {
    reached.clear();
    auto answer = invoke(c.command, c.kind, c.window, c.url);
    SCOPED_TRACE(c.command + " from " + c.window + " " + c.url);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.expected);
      // A refused invocation runs nothing.
      EXPECT_TRUE(reached.empty());
    }
  }
}

// A sender that nobody described is the least trusted one; passing every check takes asking for
// the native side by name.
TEST_F(GrantCheck, AnUndescribedSenderIsRefusedAndOnlyTheNativeSidePassesUnchecked) {
  auto ask = [&](const std::string& command, InvokeSource source) {
    std::promise<Result<OrderedJson>> answer;
    app->invoke(command, Json::object(), std::move(source),
                [&](Result<OrderedJson> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  };
  for (std::string command : {"get_app_version", "plugin:autostart|enable", "plugin:fs|copy_file"}) {
    reached.clear();
    auto undescribed = ask(command, InvokeSource{});
    ASSERT_FALSE(undescribed) << command << " ran for a sender nobody described";
    EXPECT_EQ(undescribed.error(), "Command " + command + " not allowed by ACL");
    EXPECT_TRUE(reached.empty());
  }
  EXPECT_EQ(ask("get_app_version", InvokeSource::native()), OrderedJson("1.2.1"));
  reached.clear();
  EXPECT_EQ(ask("plugin:fs|copy_file", InvokeSource::native()), OrderedJson("reached"));
  EXPECT_EQ(reached, std::vector<std::string>{"fs|copy_file"});
}

TEST_F(GrantCheck, TheHttpScopeTravelsWithTheCall) {
  auto grants = main::build_context().grants;
  auto scope_of = [&](const std::string& command, const std::string& window) {
    Invocation inv(app, command, Json::object(), InvokeSource{Kind::OwnPage, window, kOwnPage}, [](auto) {});
    return call_scope(*grants, inv, command.substr(7, command.find('|') - 7));
  };
  auto fetch = scope_of("plugin:http|fetch", "main");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->allow.size(), 6u);
  auto other = scope_of("plugin:http|fetch", "main2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->allow.empty());
  auto fs = scope_of("plugin:fs|read_file", "main");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->allow, std::vector<Json>{"$RESOURCE/**"});
}

}  // namespace
}  // namespace tovra::acl
