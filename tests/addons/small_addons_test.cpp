// path, os, app, event and resources: small modules, one test each.
#include <gtest/gtest.h>

#include "addons/harness.h"

namespace tovra::test {
namespace {

// Keeps broadcasts and single-window deliveries in separate lists, so a test can tell which of the
// two routes an event took.
struct Recorder : EventSink {
  std::vector<std::pair<std::string, OrderedJson>> events;
  std::vector<std::pair<std::string, std::string>> targeted;  // (window, event)
  void emit(std::string_view name, const OrderedJson& payload) override {
    // The name arrives as a view, so it is copied into a string that can outlive the call.
    events.emplace_back(std::string(name), payload);
  }
  // The payload is not kept; targeted deliveries are compared by window and name.
  void emit_to(std::string_view window, std::string_view name, const OrderedJson&) override {
    targeted.emplace_back(std::string(window), std::string(name));
  }
};

// The framework builds a new fixture for each test, so each one starts with its own harness and
// application and cannot see events or resources of another.
struct SmallAddons : ::testing::Test {
  AddonHarness h;
  void SetUp() override { h.make_headless(); }
};

TEST_F(SmallAddons, Path) {
  // In this headless setup the resource directory is the data directory, and a `path` argument is
  // appended to it, as the next check shows.
  EXPECT_EQ(h.ok("plugin:path|resolve_directory", {{"directory", "resource"}}),
            OrderedJson(h.data_home.data_dir().string()));
  EXPECT_EQ(h.ok("plugin:path|resolve_directory", {{"directory", "resource"}, {"path", "map-tiles"}}),
            OrderedJson((h.data_home.data_dir() / "map-tiles").string()));
  EXPECT_EQ(h.error("plugin:path|resolve_directory", {{"directory", "nowhere"}}), "unknown base directory: nowhere");
  // The pieces are joined and then tidied: /a, b/../c and d.txt give /a/b/../c/d.txt, where b and
  // the following .. cancel out.
  EXPECT_EQ(h.ok("plugin:path|join", {{"paths", {"/a", "b/../c", "d.txt"}}}), OrderedJson("/a/c/d.txt"));
  EXPECT_EQ(h.ok("plugin:path|normalize", {{"path", "/a/./b/../c"}}), OrderedJson("/a/c"));
  EXPECT_EQ(h.ok("plugin:path|dirname", {{"path", "/a/b/c.txt"}}), OrderedJson("/a/b"));
  EXPECT_EQ(h.ok("plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}), OrderedJson("c"));
  // The last extension counts and comes without its dot, while the `ext` passed to `basename`
  // above includes it.
  EXPECT_EQ(h.ok("plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}), OrderedJson("gz"));
  // A name without an extension is an error, not an empty string.
  EXPECT_EQ(h.error("plugin:path|extname", {{"path", "/a/b/c"}}), "Couldn't get the extension of the file");
  EXPECT_EQ(h.ok("plugin:path|is_absolute", {{"path", "a/b"}}), OrderedJson(false));
  EXPECT_EQ(h.ok("plugin:path|resolve", {{"paths", {"/x", "y"}}}), OrderedJson("/x/y"));
}

TEST_F(SmallAddons, OsAndApp) {
  // These answers are fixed for Linux, so the test holds on that platform alone.
  EXPECT_EQ(h.ok("plugin:os|platform"), OrderedJson("linux"));
  EXPECT_EQ(h.ok("plugin:os|family"), OrderedJson("unix"));
  EXPECT_EQ(h.ok("plugin:os|exe_extension"), OrderedJson(""));
  // Architecture and version depend on the machine, so the test asks merely that there is an
  // answer.
  EXPECT_FALSE(h.ok("plugin:os|arch").get<std::string>().empty());
  EXPECT_FALSE(h.ok("plugin:os|version").get<std::string>().empty());
  // The encoding after the dot is dropped and the underscore becomes a hyphen: de_AT.UTF-8 is
  // reported as de-AT.
  EnvOverride lang("LC_ALL", "de_AT.UTF-8");
  EXPECT_EQ(h.ok("plugin:os|locale"), OrderedJson("de-AT"));
  // Registered, but no grant: the host name stays private.
  EXPECT_EQ(h.call("plugin:os|hostname").error(), "Command plugin:os|hostname not allowed by ACL");

  EXPECT_EQ(h.ok("plugin:app|version"), OrderedJson("1.2.1"));
  EXPECT_EQ(h.ok("plugin:app|name"), OrderedJson("Tovra Maps"));
  EXPECT_EQ(h.ok("plugin:app|identifier"), OrderedJson(h.context.identifier));
  EXPECT_EQ(h.ok("plugin:app|tovra_version"), OrderedJson("1.2.1"));
  EXPECT_EQ(h.ok("plugin:app|supports_multiple_windows"), OrderedJson(true));
  EXPECT_EQ(h.error("plugin:app|register_listener", {{"event", "back-button"}}),
            "app event back-button is not available on this platform");
}

TEST_F(SmallAddons, EventsGoToEveryPageOrOneWindow) {
  auto recorder = std::make_shared<Recorder>();
  h.app->add_event_sink(recorder);
  // The handler number comes back as the event id, which is why `unlisten` below passes 3.
  EXPECT_EQ(h.ok("plugin:event|listen", {{"event", "sync-done"}, {"target", nullptr}, {"handler", 3}}), OrderedJson(3));
  h.ok("plugin:event|emit", {{"event", "sync-done"}, {"payload", {{"count", 2}}}});
  // A target of kind Any takes the broadcast route, so it is the second entry in `events` beside
  // the plain emit.
  h.ok("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "sync-done"}, {"payload", nullptr}});
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].first, "sync-done");
  EXPECT_EQ(recorder->events[0].second, OrderedJson({{"count", 2}}));

  // Targets: every page, one window's pages (in each form that names it), or no page at all.
  struct Case {
    // A null pointer in the two fields below means that this route must stay unused. Both null is
    // the App target, which no page receives.
    Json target;
    const char* everyone;  // the event reached every page
    const char* window;    // the window whose pages alone got it
  };
  // A null target broadcasts, and a bare string is short for a window label. The label is passed
  // on without checking that such a window exists, as `nowhere` shows.
  for (const auto& c : std::vector<Case>{
           {nullptr, "to-all", nullptr},
           {"main", nullptr, "main"},
           {{{"kind", "AnyLabel"}, {"label", "splashscreen"}}, nullptr, "splashscreen"},
           {{{"kind", "Window"}, {"label", "main"}}, nullptr, "main"},
           {{{"kind", "Webview"}, {"label", "main"}}, nullptr, "main"},
           {{{"kind", "WebviewWindow"}, {"label", "nowhere"}}, nullptr, "nowhere"},
           {{{"kind", "App"}}, nullptr, nullptr},
       }) {
    // One recorder serves all rows, so both lists are emptied to make each count belong to a
    // single call.
    recorder->events.clear();
    recorder->targeted.clear();
    h.ok("plugin:event|emit_to", {{"target", c.target}, {"event", "to-all"}, {"payload", 1}});
    EXPECT_EQ(recorder->events.size(), c.everyone ? 1u : 0u) << c.target.dump();
    if (c.window) {
      EXPECT_EQ(recorder->targeted, (std::vector<std::pair<std::string, std::string>>{{c.window, "to-all"}}))
          << c.target.dump();
    } else {
      EXPECT_TRUE(recorder->targeted.empty()) << c.target.dump();
    }
  }
  // A missing label, an unknown kind and a value of the wrong type each get their own reason,
  // placed after the common text that names the argument and command.
  for (const auto& [target, reason] : std::vector<std::pair<Json, std::string>>{
           {{{"kind", "Window"}}, "target kind `Window` needs a `label`"},
           {{{"kind", "Everyone"}},
            "unknown variant `Everyone`, expected one of `Any`, `AnyLabel`, `App`, `Window`, "
            "`Webview`, `WebviewWindow`"},
           {42, "expected a label or an object with a `kind`"},
       })
    EXPECT_EQ(h.error("plugin:event|emit_to", {{"target", target}, {"event", "x"}}),
              "invalid args `target` for command `plugin:event|emit_to`: " + reason);
  // Emptied here so that the last check covers both the refused event name and the unlisten,
  // neither of which may send anything.
  recorder->events.clear();
  EXPECT_EQ(h.error("plugin:event|emit", {{"event", "bad name!"}}),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  h.ok("plugin:event|unlisten", {{"event", "sync-done"}, {"eventId", 3}});
  EXPECT_TRUE(recorder->events.empty());
}

TEST_F(SmallAddons, ResourcesClose) {
  // A store serves as the example because it is a resource that the generic close command and its
  // own commands both look up by number.
  auto rid = h.ok("plugin:store|load", {{"path", "s.json"}});
  EXPECT_EQ(h.ok("plugin:resources|close", {{"rid", rid}}), OrderedJson(nullptr));
  // Closing takes the number out of use for good: a second close and a store command fail with the
  // same message.
  EXPECT_EQ(h.error("plugin:resources|close", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(h.error("plugin:store|length", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
}

}  // namespace
}  // namespace tovra::test
