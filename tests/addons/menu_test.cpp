// The `menu` module's item trees, arguments and resource numbers, with a desktop that records
// what it is asked to show (the GTK drawing has its own tests under tests/gui).
#include <gtest/gtest.h>

#include <atomic>

#include "addons/harness.h"
#include "framework/addons/menu/menu_model.h"

namespace tovra::addons {
// Declared by hand here, so the parameter list has to match the definition exactly; a mismatch
// would still compile and then fail at link time.
void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);
}  // namespace tovra::addons

namespace tovra::test {
namespace {

using addons::menu::Kind;

// Stands in for the real desktop. Each display call answers a null success, so a command's result
// depends on the menu module's own checks, and `shown` keeps the requests in the order they came.
struct RecordingDesktop : addons::menu::MenuDesktop {
  // Atomic, so increments made on different threads are not lost. The test reads it as a plain
  // number and compares differences, not totals.
  std::atomic<int> changes{0};
  std::vector<std::string> shown;
  void changed() override { ++changes; }
  Result<OrderedJson> popup(const Invocation&, std::shared_ptr<addons::menu::Node> menu) override {
    // The first word of each entry tells the three display calls apart within the one list.
    shown.push_back("popup " + menu->id);
    return OrderedJson(nullptr);
  }
  Result<OrderedJson> set_as_window_menu(const Invocation&, std::shared_ptr<addons::menu::Node> menu,
                                         std::string window) override {
    // The window comes before the menu id, so a test can check the window by a fixed prefix even
    // when the id was generated.
    shown.push_back("window " + window + " " + menu->id);
    return OrderedJson(nullptr);
  }
  Result<OrderedJson> set_as_app_menu(const Invocation&, std::shared_ptr<addons::menu::Node> menu) override {
    shown.push_back("app " + menu->id);
    return OrderedJson(nullptr);
  }
};

// Holds an application with the image and menu modules registered under the same grants and
// identifier. The desktop is a member with an initialiser, so it exists before the constructor
// body hands it to the menu module, and the test keeps its own share of it for reading the
// records.
struct MenuHarness : AddonHarness {
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  MenuHarness() {
    make([&](App& a) {
      addons::register_image(a, context.grants, context.identifier);
      addons::menu::register_menu(a, "Tovra Maps", addons::ImageScope{context.grants, context.identifier}, desktop);
    });
  }
  // [rid, kind] of a new node.
  Json made(const std::string& kind, Json options) {
    // `new` answers [rid, id], but an existing item is passed into other menus as [rid, kind]. The
    // id is therefore dropped and the kind put in its place, which makes the result usable
    // directly as an entry of `items`.
    auto handle = ok("plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}});
    return Json::array({handle[0].get<std::uint32_t>(), kind});
  }
  // Reads the menu back through the commands instead of looking at the nodes, so the tests see
  // what a page would see. The order is the menu's own, and a separator contributes an empty
  // string.
  std::vector<std::string> texts(const Json& menu) {
    std::vector<std::string> out;
    // Each listed item is itself a [rid, kind] pair, and both halves are needed for the follow-up
    // `text` call.
    for (const auto& item : ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", menu[1]}}))
      out.push_back(ok("plugin:menu|text", {{"rid", item[0]}, {"kind", item[1]}}).get<std::string>());
    return out;
  }
};

TEST(Menu, ATreeFromNestedOptionsReadsBack) {
  MenuHarness h;
  // Made on its own first, so the tree below can mix an existing node with items described inline.
  auto save = h.made("MenuItem", {{"id", "save"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}});
  // Inline items carry no kind; it follows from their fields. `items` makes a Submenu, `checked` a
  // Check, `item` a Predefined one, and plain text a MenuItem. `save` is a [rid, kind] pair and so
  // refers to the node made above.
  auto handle = h.ok("plugin:menu|new", {{"kind", "Menu"},
                                         {"options",
                                          {{"id", "bar"},
                                           {"items",
                                            {{{"text", "File"},
                                              {"id", "file"},
                                              {"items",
                                               {save,
                                                {{"id", "offline"}, {"text", "Work offline"}, {"checked", true}},
                                                {{"item", "Separator"}},
                                                {{"item", "Quit"}}}}},
                                             {{"id", "about"}, {"text", "About"}, {"enabled", false}}}}}}});
  // An assertion, because the lines below index into the handle and would be meaningless on
  // another type.
  ASSERT_TRUE(handle.is_array());
  EXPECT_EQ(handle[1], "bar");
  Json bar = Json::array({handle[0].get<std::uint32_t>(), "Menu"});
  EXPECT_EQ(h.texts(bar), (std::vector<std::string>{"File", "About"}));

  auto file = h.ok("plugin:menu|get", {{"rid", bar[0]}, {"kind", "Menu"}, {"id", "file"}});
  EXPECT_EQ(file[1], "Submenu");
  // The separator reads as an empty text, and Quit is completed with the application name given at
  // registration, hence "Quit Tovra Maps".
  EXPECT_EQ(h.texts(Json(file)), (std::vector<std::string>{"Save", "Work offline", "", "Quit Tovra Maps"}));
  // The existing item went in as itself, and items deep down are found by id.
  EXPECT_EQ(h.ok("plugin:menu|get", {{"rid", bar[0]}, {"id", "save"}})[0], save[0]);
  // No kind is passed here. The search starts at the bar and finds the item one level down, inside
  // File.
  auto offline = h.ok("plugin:menu|get", {{"rid", bar[0]}, {"id", "offline"}});
  EXPECT_EQ(offline[1], "Check");
  EXPECT_EQ(h.ok("plugin:menu|is_checked", {{"rid", offline[0]}}), true);
  auto about = h.ok("plugin:menu|get", {{"rid", bar[0]}, {"id", "about"}});
  EXPECT_EQ(about[1], "MenuItem");
  EXPECT_EQ(h.ok("plugin:menu|is_enabled", {{"rid", about[0]}}), false);
  // An id that matches nothing is answered with null, not with an error.
  EXPECT_EQ(h.ok("plugin:menu|get", {{"rid", bar[0]}, {"id", "nothing"}}), OrderedJson(nullptr));

  // Items without an id get one of their own, different each time.
  auto a = h.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "A"}}}});
  auto b = h.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "B"}}}});
  EXPECT_FALSE(a[1].get<std::string>().empty());
  EXPECT_NE(a[1], b[1]);
  // Both the generated ids and the resource numbers have to differ: the id is what `get` searches
  // by, the number is what the other commands take.
  EXPECT_NE(a[0], b[0]);
}

TEST(Menu, ChangesReachTheDesktop) {
  MenuHarness h;
  auto menu = h.made("Menu", Json::object());
  auto one = h.made("MenuItem", {{"text", "One"}});
  auto two = h.made("MenuItem", {{"text", "Two"}});
  // Taken after the three nodes exist, so that whatever creation may have reported does not enter
  // the count below.
  int before = h.desktop->changes;
  h.ok("plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {one, two}}});
  // The extra braces make `items` an array holding one object; the next call passes a bare object,
  // and both forms are accepted.
  h.ok("plugin:menu|prepend", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{{"text", "Zero"}}}}});
  // Positions count from zero in the menu as it stands: Zero, One, Two becomes Zero, One, Half,
  // Two when Half goes in at 2.
  h.ok("plugin:menu|insert", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{"text", "Half"}}}, {"position", 2}});
  EXPECT_EQ(h.texts(menu), (std::vector<std::string>{"Zero", "One", "Half", "Two"}));
  h.ok("plugin:menu|remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", one}});
  // One is already gone, so position 0 is Zero and what remains is Half, Two. The answer is a
  // [rid, kind] pair, unlike that of `new`, whose second part is the id.
  auto removed = h.ok("plugin:menu|remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 0}});
  EXPECT_EQ(removed[1], "MenuItem");
  // A position past the end is answered with null when removing, whereas `insert` treats it as an
  // error.
  EXPECT_EQ(h.ok("plugin:menu|remove_at", {{"rid", menu[0]}, {"position", 9}}), OrderedJson(nullptr));
  EXPECT_EQ(h.texts(menu), (std::vector<std::string>{"Half", "Two"}));

  // The item is changed through its own number, not through the menu. The new text showing up in
  // the menu's listing proves that the menu holds the node itself and not a copy.
  h.ok("plugin:menu|set_text", {{"rid", two[0]}, {"kind", "MenuItem"}, {"text", "Deux"}});
  h.ok("plugin:menu|set_enabled", {{"rid", two[0]}, {"enabled", false}});
  EXPECT_EQ(h.ok("plugin:menu|is_enabled", {{"rid", two[0]}}), false);
  EXPECT_EQ(h.texts(menu), (std::vector<std::string>{"Half", "Deux"}));
  // One notice for each call that altered something: append, prepend, insert, remove, remove_at 0,
  // set_text and set_enabled. The remove_at past the end and the reads add none, and adding two
  // items in one append counts once.
  EXPECT_EQ(h.desktop->changes - before, 7);

  h.ok("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  h.ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}});
  h.ok("plugin:menu|set_as_app_menu", {{"rid", menu[0]}});
  // An assertion, since the next line would read outside the vector if a call had not arrived.
  ASSERT_EQ(h.desktop->shown.size(), 3u);
  // "window main " is 12 characters. No window was named in the call, so this also shows that the
  // default is `main`; the menu's generated id follows and is left out of the comparison.
  EXPECT_EQ(h.desktop->shown[1].substr(0, 12), "window main ");
}

// Checks the exact error texts. Problems with an argument name the argument and the command, while
// unknown numbers and operations that a kind does not support give a bare message.
TEST(Menu, BadArgumentsAndWrongKinds) {
  MenuHarness h;
  auto menu = h.made("Menu", Json::object());
  auto sub = h.made("Submenu", {{"text", "Sub"}});
  auto item = h.made("MenuItem", {{"text", "Item"}});
  auto sep = h.made("Predefined", {{"item", "Separator"}});
  auto check = h.made("Check", {{"text", "C"}});
  // Far above the few numbers handed out in this test, so it refers to no resource.
  std::uint32_t gone = 999999;

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The nodes have to exist before this table, because some rows build the expected text from
  // their numbers. A number that exists but is asked for under another kind is reported like an
  // unknown one, as in the row that reads a MenuItem as a Check. The menu is still empty
  // throughout, which is why inserting at 3 reports 0 items.
  std::vector<Case> cases{
      {"new", {{"kind", "Toolbar"}}, "invalid args `kind` for command `plugin:menu|new`: unknown menu kind Toolbar"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
       "invalid args `options` for command `plugin:menu|new`: a MenuItem needs `text`"},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       "invalid args `options` for command `plugin:menu|new`: unknown predefined item Teleport"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", "x"}, {"accelerator", "Ctrl+Hyper+X"}}}},
       "invalid args `options` for command `plugin:menu|new`: invalid accelerator Ctrl+Hyper+X: unknown modifier "
       "Hyper"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
       "invalid args `options` for command `plugin:menu|new`: `text`: invalid type: integer `5`, expected a string"},
      {"new",
       {{"kind", "Menu"}, {"options", {{"items", {Json::array({gone, "MenuItem"})}}}}},
       "resource id 999999 is invalid"},
      {"new",
       {{"kind", "Menu"}, {"options", {{"items", {menu}}}}},
       "invalid args `items` for command `plugin:menu|new`: a Menu cannot be an item; use a Submenu"},
      {"text", {{"rid", gone}}, "resource id 999999 is invalid"},
      {"text", {{"rid", item[0]}, {"kind", "Check"}}, fmt::format("resource id {} is invalid", item[0].get<int>())},
      {"text", {{"rid", menu[0]}}, "a Menu has no text"},
      {"set_checked", {{"rid", item[0]}, {"checked", true}}, "a MenuItem has no check state"},
      {"set_enabled", {{"rid", sep[0]}, {"enabled", true}}, "a Predefined has no enabled state"},
      {"set_checked",
       {{"rid", check[0]}},
       "invalid args `checked` for command `plugin:menu|set_checked`: command plugin:menu|set_checked missing required "
       "key checked"},
      {"set_accelerator",
       {{"rid", item[0]}, {"accelerator", "Ctrl+"}},
       "invalid args `accelerator` for command `plugin:menu|set_accelerator`: invalid accelerator Ctrl+: no key"},
      {"append", {{"rid", item[0]}, {"items", Json::array()}}, "a MenuItem holds no items"},
      {"append", {{"rid", sub[0]}, {"items", {sub}}}, "a submenu cannot hold itself"},
      {"insert",
       {{"rid", menu[0]}, {"items", {item}}, {"position", 3}},
       "position 3 is past the end of the menu (0 items)"},
      {"remove", {{"rid", menu[0]}, {"item", item}}, fmt::format("item {} is not in this menu", item[0].get<int>())},
      {"set_as_window_menu", {{"rid", sub[0]}}, "only a Menu can be a window menu"},
      {"set_as_help_menu_for_nsapp", {{"rid", sub[0]}}, "menu|set_as_help_menu_for_nsapp exists only on macOS"},
      {"set_as_windows_menu_for_nsapp", {{"rid", sub[0]}}, "menu|set_as_windows_menu_for_nsapp exists only on macOS"},
  };
  for (const auto& c : cases) {
    // The rows share the same nodes, so a call that wrongly succeeded could also upset later rows;
    // the command and arguments are printed to find the first culprit.
    EXPECT_EQ(h.error("plugin:menu|" + c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }
  // A cycle through a deeper submenu is refused too, and nothing was added by the failed calls.
  auto inner = h.made("Submenu", {{"text", "Inner"}});
  // Legal by itself: sub now holds inner. Adding sub to inner would then close the ring sub,
  // inner, sub, which a check of direct parents alone would miss.
  h.ok("plugin:menu|append", {{"rid", sub[0]}, {"items", {inner}}});
  EXPECT_EQ(h.error("plugin:menu|append", {{"rid", inner[0]}, {"items", {sub}}}), "a submenu cannot hold itself");
  // Just one entry, so the earlier attempt to put sub into itself left nothing behind.
  EXPECT_EQ(h.texts(sub), (std::vector<std::string>{"Inner"}));
  // Still empty after the refused insert of `item` at position 3.
  EXPECT_EQ(h.texts(menu), (std::vector<std::string>{}));
  // The grant check still stands in front of everything.
  EXPECT_EQ(h.call("plugin:window|create").error(), "Command plugin:window|create not allowed by ACL");
}

TEST(Menu, AcceleratorsAreCheckedAndWrittenOneWay) {
  // Pairs of input and canonical form. Names are matched without regard to case, aliases such as
  // Option and CmdOrCtrl are replaced, and prefixes such as Key, Digit and Arrow are dropped.
  // Modifiers get a fixed order, so shift+alt+f4 becomes Alt+Shift+F4. In "Ctrl++" the first plus
  // separates and the second is the key.
  std::vector<std::pair<std::string, std::string>> good{{"CmdOrCtrl+S", "Ctrl+S"},
                                                        {"shift+alt+f4", "Alt+Shift+F4"},
                                                        {"Control+Shift+KeyQ", "Ctrl+Shift+Q"},
                                                        {"Super+Space", "Super+Space"},
                                                        {"Ctrl++", "Ctrl++"},
                                                        {"Option+ArrowUp", "Alt+Up"},
                                                        {"CommandOrControl+Digit1", "Ctrl+1"},
                                                        {"Esc", "Escape"}};
  for (const auto& [in, out] : good) {
    auto normal = addons::menu::normalise_accelerator(in);
    // An assertion, because the next line dereferences the result, which holds no value on
    // failure.
    ASSERT_TRUE(normal) << in << ": " << normal.error();
    EXPECT_EQ(*normal, out) << in;
  }
  // In turn: nothing at all, a modifier without a key, an unknown modifier, a function key beyond
  // the accepted range, an unknown key, and a plus with nothing before it, though "Ctrl++" is
  // accepted.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Hyper+A", "Ctrl+F25", "Ctrl+NoSuchKey", "+"})
    EXPECT_FALSE(addons::menu::normalise_accelerator(bad)) << bad;
}

TEST(Menu, IconsComeFromImagesBytesOrScopedPaths) {
  MenuHarness h;
  // Two by two pixels at four bytes each make 16 bytes, matching the width and height passed
  // below.
  std::vector<std::uint8_t> pixels(4 * 4, 200);
  auto image = h.ok("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 2}});
  auto icon = h.made("Icon", {{"text", "Pin"}, {"icon", image}});
  // The same pixels given inline, without an image resource in between.
  h.ok("plugin:menu|set_icon",
       {{"rid", icon[0]}, {"kind", "Icon"}, {"icon", {{"rgba", pixels}, {"width", 2}, {"height", 2}}}});
  // Null is a valid value here and not a missing argument, so the call has to succeed.
  h.ok("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", nullptr}});
  EXPECT_EQ(h.error("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", 424242}}), "resource id 424242 is invalid");
  // An array of numbers is taken as the bytes of an encoded image. Three bytes cannot be one, and
  // just the prefix is compared so that the decoder's wording may vary.
  EXPECT_TRUE(h.error("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", {1, 2, 3}}}).starts_with("invalid image: "));
  // A string is taken as a path and has to lie within the granted scope; the refusal names the
  // path.
  EXPECT_EQ(h.error("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", "/etc/passwd"}}),
            "forbidden path: /etc/passwd");
  auto item = h.made("MenuItem", {{"text", "Plain"}});
  // The image itself is valid here, so the error comes from the item's kind alone.
  EXPECT_EQ(h.error("plugin:menu|set_icon", {{"rid", item[0]}, {"icon", image}}), "a MenuItem has no icon");
}

TEST(Menu, TheDefaultMenuHasTheUsualSubmenus) {
  MenuHarness h;
  auto handle = h.ok("plugin:menu|create_default");
  Json menu = Json::array({handle[0].get<std::uint32_t>(), "Menu"});
  EXPECT_EQ(h.texts(menu), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // Index 1 is Edit in the order just checked. The answer is ordered JSON, so it is converted
  // before `texts` can take it.
  auto edit = h.ok("plugin:menu|items", {{"rid", menu[0]}})[1];
  EXPECT_EQ(h.texts(Json(edit)), (std::vector<std::string>{"Undo", "Redo", "", "Cut", "Copy", "Paste", "Select All"}));
}

}  // namespace
}  // namespace tovra::test
