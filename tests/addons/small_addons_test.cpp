// path, os, app, event and resources: small modules, one test each.
#include <gtest/gtest.h>

#include "addons/harness.h"

namespace tovra::test {
namespace {

struct Recorder : EventSink {
  std::vector<std::pair<std::string, OrderedJson>> events;
  void emit(std::string_view name, const OrderedJson& payload) override { events.emplace_back(std::string(name), payload); }
};

struct SmallAddons : ::testing::Test {
  AddonHarness h;
  void SetUp() override { h.make_headless(); }
};

TEST_F(SmallAddons, Path) {
  EXPECT_EQ(h.ok("plugin:path|resolve_directory", {{"directory", "resource"}}), OrderedJson(h.data_home.data_dir().string()));
  EXPECT_EQ(h.ok("plugin:path|resolve_directory", {{"directory", "resource"}, {"path", "map-tiles"}}),
            OrderedJson((h.data_home.data_dir() / "map-tiles").string()));
  EXPECT_EQ(h.error("plugin:path|resolve_directory", {{"directory", "nowhere"}}), "unknown base directory: nowhere");
  EXPECT_EQ(h.ok("plugin:path|join", {{"paths", {"/a", "b/../c", "d.txt"}}}), OrderedJson("/a/c/d.txt"));
  EXPECT_EQ(h.ok("plugin:path|normalize", {{"path", "/a/./b/../c"}}), OrderedJson("/a/c"));
  EXPECT_EQ(h.ok("plugin:path|dirname", {{"path", "/a/b/c.txt"}}), OrderedJson("/a/b"));
  EXPECT_EQ(h.ok("plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}), OrderedJson("c"));
  EXPECT_EQ(h.ok("plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}), OrderedJson("gz"));
  EXPECT_EQ(h.error("plugin:path|extname", {{"path", "/a/b/c"}}), "Couldn't get the extension of the file");
  EXPECT_EQ(h.ok("plugin:path|is_absolute", {{"path", "a/b"}}), OrderedJson(false));
  EXPECT_EQ(h.ok("plugin:path|resolve", {{"paths", {"/x", "y"}}}), OrderedJson("/x/y"));
}

TEST_F(SmallAddons, OsAndApp) {
  EXPECT_EQ(h.ok("plugin:os|platform"), OrderedJson("linux"));
  EXPECT_EQ(h.ok("plugin:os|family"), OrderedJson("unix"));
  EXPECT_EQ(h.ok("plugin:os|exe_extension"), OrderedJson(""));
  EXPECT_FALSE(h.ok("plugin:os|arch").get<std::string>().empty());
  EXPECT_FALSE(h.ok("plugin:os|version").get<std::string>().empty());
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

TEST_F(SmallAddons, EventsGoToEveryPage) {
  auto recorder = std::make_shared<Recorder>();
  h.app->add_event_sink(recorder);
  EXPECT_EQ(h.ok("plugin:event|listen", {{"event", "sync-done"}, {"target", nullptr}, {"handler", 3}}), OrderedJson(3));
  h.ok("plugin:event|emit", {{"event", "sync-done"}, {"payload", {{"count", 2}}}});
  h.ok("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "sync-done"}, {"payload", nullptr}});
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].first, "sync-done");
  EXPECT_EQ(recorder->events[0].second, OrderedJson({{"count", 2}}));
  EXPECT_EQ(h.error("plugin:event|emit_to", {{"target", "main"}, {"event", "x"}}),
            "emitting to a single window or web view is not supported; use emit");
  EXPECT_EQ(h.error("plugin:event|emit", {{"event", "bad name!"}}),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  h.ok("plugin:event|unlisten", {{"event", "sync-done"}, {"eventId", 3}});
  EXPECT_EQ(recorder->events.size(), 2u);
}

TEST_F(SmallAddons, ResourcesClose) {
  auto rid = h.ok("plugin:store|load", {{"path", "s.json"}});
  EXPECT_EQ(h.ok("plugin:resources|close", {{"rid", rid}}), OrderedJson(nullptr));
  EXPECT_EQ(h.error("plugin:resources|close", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(h.error("plugin:store|length", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
}

}  // namespace
}  // namespace tovra::test
