// The `menu` and `tray` modules on a real GTK display (an Xvfb of the test's own, with its own
// D-Bus session for the indicator): trees built through the commands become GtkMenu items with
// the right labels and states, item activations reach the pages as events, a window gets its
// menu bar, and tray icons take their menus, titles, tooltips and visibility.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "addons/harness.h"
#include "gui/own_display.h"
#include "framework/addons/menu/menu_gtk.h"
#include "framework/addons/tray/tray_addon.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/gtk/window_registry.h"

namespace tovra::addons {
// Declared by hand for the harness below; the parameter types have to match the definitions, or
// the test does not link.
void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);
void register_resources(App& app);
}  // namespace tovra::addons

namespace tovra::test {
namespace {

// Empties the main loop fifty times with a pause of 2 ms after each, so it takes at least 100 ms.
// One pass would not do: the display server and other threads may post further events just after
// the loop has run dry.
void settle() {
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// An application with the resource, image, menu and tray add-ons and a sink that records events.
// Menu and tray get the same image scope. Commands go out as if from the page in the window
// "main", so a command that names no window is taken to come from there.
struct GtkHarness : AddonHarness {
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  GtkHarness() {
    make([&](App& a) {
      addons::ImageScope images{context.grants, context.identifier};
      addons::register_resources(a);
      addons::register_image(a, context.grants, context.identifier);
      addons::menu::register_gtk_menu(a, "Tovra Maps", images);
      addons::tray::register_tray(a, images);
    });
    app->add_event_sink(events);
  }
  // Calls from the main thread, running the loop until the answer comes.
  Result<OrderedJson> pumped(const std::string& command, Json args = Json::object()) {
    // Shared with the callback and not kept as plain locals, because after a timeout this function
    // returns while the callback may still arrive.
    auto answer = std::make_shared<std::optional<Result<OrderedJson>>>();
    auto lock = std::make_shared<std::mutex>();
    app->invoke(command, std::move(args),
                InvokeSource{InvokeSource::Kind::OwnPage, "main", "tovra://localhost/index.html"},
                [answer, lock](Result<OrderedJson> r) {
                  // The answer may come from another thread than the one that runs the loop.
                  std::lock_guard guard(*lock);
                  *answer = std::move(r);
                });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock is held for this look only. If it were still held while the loop iterates, a
        // callback run by that iteration would wait for a mutex its own thread holds.
        std::lock_guard guard(*lock);
        if (*answer) break;
      }
      // With FALSE the call does not block and tells whether it dispatched anything, so the pause
      // is taken only when the loop is idle.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard guard(*lock);
    if (!*answer) return fail("no answer for " + command);
    auto out = std::move(**answer);
    settle();
    return out;
  }
  // Gives null JSON after a failure, so the test goes on with the failure recorded. The error text
  // is read only when the expectation fails, as GoogleTest evaluates the streamed part only then.
  OrderedJson must(const std::string& command, Json args = Json::object()) {
    auto r = pumped(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : OrderedJson();
  }
  // The opposite of must(): an unexpected success gives an empty string, so a comparison with the
  // expected message fails as well.
  std::string refused(const std::string& command, Json args = Json::object()) {
    auto r = pumped(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  // Taking the events also empties the sink, so each call reports the clicks since the last one.
  // Events with other names are dropped along the way.
  std::vector<std::string> clicks() {
    std::vector<std::string> out;
    for (auto& e : events->take())
      if (e.name == addons::menu::kMenuItemClickEvent) out.push_back(e.payload["id"].get<std::string>());
    return out;
  }
};

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  // GTK hands over the list but not the widgets in it: the list is freed here, and the pointers
  // are good only as long as the container keeps its children.
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return out;
}

std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* item : children_of(shell)) {
    // A separator is a menu item too, so it has to be recognised before a label is asked for. A
    // null label becomes an empty string, because a std::string cannot be made from a null
    // pointer.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item))
      out.emplace_back("---");
    else
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item))
                                                                    : "");
  }
  return out;
}

// Searches depth first, the item itself before its submenu, and gives nullptr when nothing
// matches. It relies on menu items carrying their id as widget name; a widget without a name of
// its own answers with its type name.
GtkWidget* item_named(GtkWidget* shell, std::string_view id) {
  for (GtkWidget* item : children_of(shell)) {
    if (id == gtk_widget_get_name(item)) return item;
    if (GTK_IS_MENU_ITEM(item))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
        if (GtkWidget* found = item_named(sub, id)) return found;
  }
  return nullptr;
}

// A window of the application, entered in the window registry as the shell enters its own.
GtkWidget* test_window(const char* label, bool shown = true) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The name has to equal the registry label, because the destroy handler reads it back to find
  // the entry to remove.
  gtk_widget_set_name(window, label);
  gtk::WindowRegistry::instance().add(gtk::AppWindow{label, GTK_WINDOW(window), nullptr});
  // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
  // Removing the entry on destruction lets the next test register the same label again.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gtk::WindowRegistry::instance().remove(gtk_widget_get_name(w), GTK_WINDOW(w));
                   }),
                   nullptr);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("the page"));
  // A window made with `shown` false is registered like the others but never appears, which the
  // popup test needs.
  if (shown) gtk_widget_show_all(window);
  settle();
  return window;
}

// A bar with one submenu and one plain item. Entries with "items" become submenus, those with
// "item" are predefined, and "checked" makes a check item. In the braces, a list of pairs that
// start with a string becomes an object and other lists become arrays.
Json menu_options() {
  return Json{{"id", "bar"},
              {"items",
               {{{"id", "file"},
                 {"text", "File"},
                 {"items",
                  {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                   {{"id", "save"}, {"text", "Save"}, {"enabled", false}},
                   {{"item", "Separator"}},
                   {{"item", "HideOthers"}},
                   {{"id", "offline"}, {"text", "Offline"}, {"checked", true}}}}},
                {{"id", "about"}, {"text", "About"}}}}};
}

TEST(GtkMenu, AWindowMenuBarFollowsTheTreeAndReportsClicks) {
  GtkHarness h;
  GtkWidget* window = test_window("main");
  // The answer is an array whose first element is the resource id; later commands pass that as
  // `rid`. The command after it names no window, and the bar appears in "main", where the request
  // comes from.
  auto bar = h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", menu_options()}});
  EXPECT_EQ(h.must("plugin:menu|set_as_window_menu", {{"rid", bar[0]}, {"kind", "Menu"}}), OrderedJson(nullptr));

  // The page's content now sits below a menu bar.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_TRUE(GTK_IS_BOX(box));
  auto parts = children_of(box);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(GTK_IS_MENU_BAR(parts[0]));
  EXPECT_TRUE(GTK_IS_LABEL(parts[1]));
  GtkWidget* menubar = parts[0];
  EXPECT_EQ(labels_of(menubar), (std::vector<std::string>{"File", "About"}));
  GtkWidget* file = gtk_menu_item_get_submenu(GTK_MENU_ITEM(children_of(menubar)[0]));
  ASSERT_NE(file, nullptr);
  // The macOS-only predefined item is left out here.
  EXPECT_EQ(labels_of(file), (std::vector<std::string>{"Open", "Save", "---", "Offline"}));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_named(menubar, "open")));
  EXPECT_FALSE(gtk_widget_get_sensitive(item_named(menubar, "save")));
  GtkWidget* offline = item_named(menubar, "offline");
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(offline));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(offline)));
  // The accelerator works in the window: Ctrl+O activates "open".
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_o, GDK_CONTROL_MASK));
  // The click is reported through the running loop, so the events are complete only after this.
  settle();
  EXPECT_EQ(h.clicks(), (std::vector<std::string>{"open"}));

  // Clicks reach the pages with the item's id; a check item's new state is kept.
  gtk_menu_item_activate(GTK_MENU_ITEM(item_named(menubar, "open")));
  gtk_menu_item_activate(GTK_MENU_ITEM(offline));
  settle();
  EXPECT_EQ(h.clicks(), (std::vector<std::string>{"open", "offline"}));
  // The item began checked and was activated once, so both GTK and the menu module must now hold
  // false. The module's answer is asked for because it keeps its own state beside the widget's.
  auto check = h.must("plugin:menu|get", {{"rid", bar[0]}, {"id", "offline"}});
  EXPECT_EQ(h.must("plugin:menu|is_checked", {{"rid", check[0]}}), false);

  // Changes made by the page show at once.
  auto about = h.must("plugin:menu|get", {{"rid", bar[0]}, {"id", "about"}});
  h.must("plugin:menu|set_text", {{"rid", about[0]}, {"text", "Info"}});
  auto save = h.must("plugin:menu|get", {{"rid", bar[0]}, {"id", "save"}});
  h.must("plugin:menu|set_enabled", {{"rid", save[0]}, {"enabled", true}});
  // GTK's setter for a check item emits the activate signal when the state changes, just as a
  // click does. The empty click list below shows that a change made by a command is not passed on
  // as a click.
  h.must("plugin:menu|set_checked", {{"rid", check[0]}, {"checked", true}});
  EXPECT_EQ(labels_of(menubar), (std::vector<std::string>{"File", "Info"}));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_named(menubar, "save")));
  // The item is looked up again and `offline` is not reused, so the check does not depend on a
  // change keeping the old item widget.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_named(menubar, "offline"))));
  EXPECT_TRUE(h.clicks().empty());  // redrawing sets states without a click

  // A second menu replaces the first in the same bar; the answer names the one replaced.
  auto other =
      h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "other"}, {"items", {{{"text", "Only"}}}}}}});
  // Compared with the whole earlier answer and not just its id, since the replaced menu is
  // returned in the same form as new gave it.
  EXPECT_EQ(h.must("plugin:menu|set_as_window_menu", {{"rid", other[0]}, {"window", "main"}}), bar);
  // Still two children: the new menu did not add a second bar above the page. `menubar` remains
  // the same widget and shows the new items.
  EXPECT_EQ(children_of(gtk_bin_get_child(GTK_BIN(window))).size(), 2u);
  EXPECT_EQ(labels_of(menubar), (std::vector<std::string>{"Only"}));
  EXPECT_EQ(h.refused("plugin:menu|set_as_window_menu", {{"rid", other[0]}, {"window", "nowhere"}}),
            "window not found: nowhere");
  // Also takes "main" out of the window registry through the destroy handler, which the tests
  // after this one count on.
  gtk_widget_destroy(window);
}

TEST(GtkMenu, TheAppMenuGoesOnEveryWindowAndPopupsOpenOnShownOnes) {
  GtkHarness h;
  GtkWidget* main = test_window("main");
  GtkWidget* second = test_window("second");
  // Serves the refusal below: the registry knows this window, so the error is about its not being
  // shown and not about an unknown name.
  GtkWidget* hidden = test_window("hidden", false);
  auto menu = h.must("plugin:menu|create_default");
  EXPECT_EQ(h.must("plugin:menu|set_as_app_menu", {{"rid", menu[0]}}), OrderedJson(nullptr));
  for (GtkWidget* w : {main, second}) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w));
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_EQ(labels_of(children_of(box)[0]), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  }

  auto popup =
      h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "pin"}, {"text", "Pin here"}}}}}}});
  // The position is wrapped in the name of its unit. No window is given, so the popup attaches to
  // "main", where the next lines look for it.
  EXPECT_EQ(h.must("plugin:menu|popup", {{"rid", popup[0]}, {"at", {{"Logical", {{"x", 20}, {"y", 30}}}}}}),
            OrderedJson(nullptr));
  // This list belongs to GTK and must not be freed, unlike the one in children_of().
  GList* menus = gtk_menu_get_for_attach_widget(main);
  ASSERT_NE(menus, nullptr);
  GtkWidget* shown = GTK_WIDGET(menus->data);
  EXPECT_EQ(labels_of(shown), (std::vector<std::string>{"Pin here"}));
  gtk_menu_item_activate(GTK_MENU_ITEM(item_named(shown, "pin")));
  settle();
  EXPECT_EQ(h.clicks(), (std::vector<std::string>{"pin"}));
  // Closes the popup while its window still exists; the windows are destroyed at the end of the
  // test.
  gtk_menu_popdown(GTK_MENU(shown));
  settle();

  EXPECT_EQ(h.refused("plugin:menu|popup", {{"rid", popup[0]}, {"window", "hidden"}}),
            "the window hidden is not shown");
  // The position has text for x and no y. The error names the argument and the command, so a
  // malformed position is not quietly replaced by a default.
  EXPECT_EQ(h.refused("plugin:menu|popup", {{"rid", popup[0]}, {"at", {{"x", "left"}}}}),
            "invalid args `at` for command `plugin:menu|popup`: expected a position {x, y}");
  for (GtkWidget* w : {main, second, hidden}) gtk_widget_destroy(w);
}

TEST(GtkTray, PageTraysTakeMenusTitlesAndVisibility) {
  GtkHarness h;
  auto menu =
      h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "sync"}, {"text", "Sync now"}}}}}}});
  // Four bytes for each pixel: 16 x 16 x 4 = 1024, all with the same value. The length has to
  // agree with the width and height sent along.
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 180);
  auto image = h.must("plugin:image|new", {{"rgba", pixels}, {"width", 16}, {"height", 16}});
  // The icon is given here as the handle of an image made before, and the menu as a pair of
  // resource id and kind. The answer holds the tray's resource id and then its id.
  auto tray = h.must(
      "plugin:tray|new",
      {{"options",
        {{"id", "pins"}, {"icon", image}, {"tooltip", "Pins"}, {"menu", Json::array({menu[0].get<int>(), "Menu"})}}}});
  ASSERT_TRUE(tray.is_array());
  EXPECT_EQ(tray[1], "pins");
  // Goes past the commands to the tray object itself, so the checks below see what was really set
  // and not what a command reports.
  gtk::NativeTray* native = addons::tray::native_tray(*h.app, tray[0].get<addons::ResourceId>());
  ASSERT_NE(native, nullptr);
  ASSERT_NE(native->gtk_menu(), nullptr);
  EXPECT_EQ(labels_of(GTK_WIDGET(native->gtk_menu())), (std::vector<std::string>{"Sync now"}));
  EXPECT_EQ(native->tooltip(), "Pins");
  // Neither title, visibility nor the left-click setting was given, so these three lines fix the
  // defaults: an empty title, shown, and the menu on left click.
  EXPECT_EQ(native->title(), "");
  EXPECT_TRUE(native->visible());
  EXPECT_TRUE(native->shows_menu_on_left_click());
  EXPECT_TRUE(std::filesystem::exists(native->icon_file()));

  // The tray menu follows changes and reports clicks like any other.
  auto sync = h.must("plugin:menu|get", {{"rid", menu[0]}, {"id", "sync"}});
  h.must("plugin:menu|set_text", {{"rid", sync[0]}, {"text", "Sync all"}});
  // The menu is fetched from the tray again after the change, so it does not matter whether the
  // widget was kept or rebuilt.
  EXPECT_EQ(labels_of(GTK_WIDGET(native->gtk_menu())), (std::vector<std::string>{"Sync all"}));
  gtk_menu_item_activate(GTK_MENU_ITEM(children_of(GTK_WIDGET(native->gtk_menu()))[0]));
  settle();
  EXPECT_EQ(h.clicks(), (std::vector<std::string>{"sync"}));

  h.must("plugin:tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", "Pinned places"}});
  EXPECT_EQ(native->tooltip(), "Pinned places");
  h.must("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "Pins"}});
  EXPECT_EQ(native->title(), "Pins");
  // Setting the title must leave the tooltip alone; the two are kept apart.
  EXPECT_EQ(native->tooltip(), "Pinned places");
  // Copied before the change to have the old path for comparison. A new icon has to get a new file
  // name, and the old file has to be gone.
  std::string first_icon = native->icon_file();
  // Here the icon comes as raw pixels inside the command, the second accepted form beside the
  // image handle used above.
  h.must("plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", {{"rgba", pixels}, {"width", 16}, {"height", 16}}}});
  EXPECT_NE(native->icon_file(), first_icon);
  EXPECT_FALSE(std::filesystem::exists(first_icon));
  h.must("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
  EXPECT_FALSE(native->visible());
  h.must("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", true}});
  EXPECT_TRUE(native->visible());
  auto other =
      h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "A"}}, {{"text", "B"}}}}}}});
  h.must("plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", Json::array({other[0].get<int>(), "Menu"})}});
  EXPECT_EQ(labels_of(GTK_WIDGET(native->gtk_menu())), (std::vector<std::string>{"A", "B"}));
  // Template icons belong to macOS; here the command is accepted and answers null, so a page can
  // send it on either platform.
  EXPECT_EQ(h.must("plugin:tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}}), OrderedJson(nullptr));
  // The left-click setting goes both ways.
  h.must("plugin:tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", false}});
  EXPECT_FALSE(native->shows_menu_on_left_click());
  h.must("plugin:tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", true}});
  EXPECT_TRUE(native->shows_menu_on_left_click());
  // The argument `onLeft` is missing. Only the refusal is checked, not its wording.
  EXPECT_FALSE(h.refused("plugin:tray|set_show_menu_on_left_click", {{"rid", tray[0]}}).empty());

  // The id is taken, so the request fails as a whole and does not replace the existing icon, which
  // the lookup below still finds.
  EXPECT_EQ(h.refused("plugin:tray|new", {{"options", {{"id", "pins"}}}}),
            "a tray icon with the id pins exists already");
  EXPECT_EQ(
      h.refused("plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", Json::array({sync[0].get<int>(), "MenuItem"})}}),
      "a MenuItem cannot be a tray menu");
  // The lookup gives back the resource id already handed out, not a second handle for the same
  // tray.
  EXPECT_EQ(h.must("plugin:tray|get_by_id", {{"id", "pins"}}), tray[0]);
  // Removal by id also ends the resource: the old rid is refused as invalid a few lines on.
  // `native` was obtained through that rid and is not used after this point.
  EXPECT_EQ(h.must("plugin:tray|remove_by_id", {{"id", "pins"}}), OrderedJson(nullptr));
  EXPECT_EQ(h.must("plugin:tray|get_by_id", {{"id", "pins"}}), OrderedJson(nullptr));
  EXPECT_EQ(h.refused("plugin:tray|remove_by_id", {{"id", "pins"}}), "no tray icon has the id pins");
  EXPECT_EQ(h.refused("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "x"}}),
            fmt::format("resource id {} is invalid", tray[0].get<int>()));
  // The id is free again.
  auto again = h.must("plugin:tray|new", {{"options", {{"id", "pins"}, {"menuOnLeftClick", false}}}});
  EXPECT_EQ(again[1], "pins");
  gtk::NativeTray* second = addons::tray::native_tray(*h.app, again[0].get<addons::ResourceId>());
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->shows_menu_on_left_click());
  // Closing the handle removes the icon and frees its id too.
  h.must("plugin:resources|close", {{"rid", again[0]}});
  EXPECT_EQ(h.must("plugin:tray|get_by_id", {{"id", "pins"}}), OrderedJson(nullptr));
  EXPECT_EQ(h.must("plugin:tray|new", {{"options", {{"id", "pins"}}}})[1], "pins");
}

TEST(GtkTray, TheProgramsOwnIconCanBeRetitledButNotTakenAway) {
  GtkHarness h;
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 90);
  auto main_tray = gtk::make_native_tray("main", gtk::Pixels{pixels, 16, 16}, "Tovra Maps");
  auto menu_of_main = gtk::detail::make_tray_menu({{"show", "Open Tovra Maps"}, {"quit", "Quit Tovra Maps"}});
  // Has to stop the test on failure, since the next line takes the menu out of the result.
  ASSERT_TRUE(menu_of_main);
  ASSERT_TRUE(main_tray->set_menu(*menu_of_main));
  // The tray module gets a plain pointer, and the test keeps ownership through main_tray. From
  // here on pages can find the icon by its id, with the limits checked below.
  addons::tray::adopt_main_tray(*h.app, main_tray.get());

  // The lookup answers with a bare number, whereas plugin:tray|new answers with an array.
  auto rid = h.must("plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(rid.is_number());
  h.must("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Tovra Maps: 2 alerts"}});
  EXPECT_EQ(main_tray->tooltip(), "Tovra Maps: 2 alerts");
  // Only the beginning of the message is fixed here, so the rest of its wording may change.
  EXPECT_TRUE(h.refused("plugin:tray|remove_by_id", {{"id", "main"}})
                  .starts_with("the tray icon main belongs to the application"));
  // A valid menu, so that the refusal below can come only from the tray being the application's
  // own.
  auto menu = h.must("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "Gone"}}}}}}});
  EXPECT_TRUE(h.refused("plugin:tray|set_menu", {{"rid", rid}, {"menu", Json::array({menu[0].get<int>(), "Menu"})}})
                  .starts_with("the menu of the tray icon main belongs to the application"));
  EXPECT_TRUE(h.refused("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}})
                  .starts_with("the tray icon main belongs to the application and stays shown"));
  EXPECT_EQ(h.refused("plugin:tray|new", {{"options", {{"id", "main"}}}}),
            "a tray icon with the id main exists already");
  // Still there, with its own menu.
  EXPECT_EQ(labels_of(GTK_WIDGET(main_tray->gtk_menu())),
            (std::vector<std::string>{"Open Tovra Maps", "Quit Tovra Maps"}));
  EXPECT_TRUE(main_tray->visible());
  // As long as the handle is open, the lookup repeats the same number; the refused commands above
  // did not use it up.
  EXPECT_EQ(h.must("plugin:tray|get_by_id", {{"id", "main"}}), rid);
  // A page that closes its handle only loses the handle: the icon stays, and can be found again.
  h.must("plugin:resources|close", {{"rid", rid}});
  EXPECT_TRUE(main_tray->visible());
  auto fresh = h.must("plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(fresh.is_number());
  // The closed number is not given out again, so a page that kept the old handle does not reach
  // the icon by accident.
  EXPECT_NE(fresh, rid);
  EXPECT_EQ(h.refused("plugin:tray|new", {{"options", {{"id", "main"}}}}),
            "a tray icon with the id main exists already");
  // The new handle leads to the same icon: the title is read from the object the test made at the
  // start.
  h.must("plugin:tray|set_title", {{"rid", fresh}, {"title", "Tovra Maps"}});
  EXPECT_EQ(main_tray->title(), "Tovra Maps");
}

}  // namespace
}  // namespace tovra::test
