// The `menu` module: pages build menus from item options, change them by resource number, and
// show them as a window's menu bar or a pop-up menu. A click on an item reaches the pages as the
// event "menu-item-click" with the item's id ({"id": ...}).
#include <fmt/format.h>

#include "framework/addons/menu/menu_builder.h"
#include "framework/addons/menu/menu_model.h"

namespace tovra::addons::menu {
namespace {

using Body = std::function<Result<OrderedJson>(const Invocation&, MenuStore&)>;

// The kind goes along with the number because node_arg and node_of compare a kind that the page
// sends back with the node's own.
OrderedJson item_handle(const Node& node) { return OrderedJson::array({node.rid, name_of(node.kind)}); }

// Gives a body the MenuStore, looked up at each call, so that bodies deal only with their own
// arguments.
AddonCommand command(Body body) {
  return answering([body = std::move(body)](const Invocation& inv) -> Result<OrderedJson> {
    auto store = inv.state<MenuStore>("menus");
    if (!store) return fail(store.error());
    return body(inv, **store);
  });
}

// As `command`, but refuses when there is no desktop, so the bodies may use store.desktop()
// without a null check.
AddonCommand desktop_command(Body body) {
  return answering_async([body = std::move(body)](const Invocation& inv) -> Result<OrderedJson> {
    auto store = inv.state<MenuStore>("menus");
    if (!store) return fail(store.error());
    if (!(*store)->desktop()) return fail("menus cannot be shown without a desktop");
    return body(inv, **store);
  });
}

// Callers release the store's mutex first, so a desktop that takes it to read the nodes can do so.
// Without a desktop there is nothing to redraw, and the change stays in the nodes.
void changed(MenuStore& store) {
  if (auto desktop = store.desktop()) desktop->changed();
}

// Commands that touch `items` come through here, so a plain item is refused before its list is
// looked at.
Result<std::shared_ptr<Node>> container_arg(const Invocation& inv) {
  auto node = node_arg(inv);
  if (!node) return fail(node.error());
  if (!is_container((*node)->kind)) return fail(fmt::format("a {} holds no items", name_of((*node)->kind)));
  return node;
}

// The node, when it is one of `kinds`; otherwise "a {kind} has no {what}".
Result<std::shared_ptr<Node>> node_with(const Invocation& inv, std::initializer_list<Kind> kinds,
                                        std::string_view what) {
  // Keeps commands from reading or writing a field that means nothing for the node's kind, such as
  // `checked` on a submenu.
  auto node = node_arg(inv);
  if (!node) return fail(node.error());
  for (Kind kind : kinds)
    if ((*node)->kind == kind) return node;
  return fail(fmt::format("a {} has no {}", name_of((*node)->kind), what));
}

// Where add_items puts new entries. Only At reads the `position` argument.
enum class Place { Front, Back, At };

// The shared body of `append`, `prepend` and `insert`. Entries are built before the lock is taken,
// and the list is changed only when every check has passed, so a refusal leaves the menu as it
// was.
Body add_items(Place place) {
  return [place](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
    auto menu = container_arg(inv);
    if (!menu) return fail(menu.error());
    // Points into the payload, which `inv` keeps for the whole call. A payload that is not JSON
    // counts as having no items.
    const Json* items_value = nullptr;
    if (std::holds_alternative<Json>(inv.payload())) {
      const Json& args = std::get<Json>(inv.payload());
      if (args.is_object() && args.contains("items")) items_value = &args["items"];
    }
    if (!items_value)
      return fail(bad_arg(inv, "items", fmt::format("command {} missing required key items", inv.command())));
    std::optional<std::size_t> position;
    if (place == Place::At) {
      auto at = inv.arg<std::size_t>("position");
      if (!at) return fail(at.error());
      position = *at;
    }
    Builder builder(inv, store);
    auto items = builder.entries(*items_value, "items");
    if (!items) return fail(items.error());
    {
      std::lock_guard lock(store.mutex());
      auto& list = (*menu)->items;
      // Without this test a submenu could end up below itself, and a walk such as find_by_id would
      // never come to an end. It runs under the lock because another command may change the tree
      // up to that moment.
      for (const auto& item : *items)
        if (holds(*item, **menu)) return fail("a submenu cannot hold itself");
      // The length itself is allowed: in a menu of 3 items, position 3 appends and 4 is refused.
      if (position && *position > list.size())
        return fail(fmt::format("position {} is past the end of the menu ({} items)", *position, list.size()));
      // Taken under the lock, since a change of the list by another command would invalidate the
      // iterator.
      auto where = place == Place::Front  ? list.begin()
                   : place == Place::Back ? list.end()
                                          : list.begin() + std::ptrdiff_t(*position);
      // Entries go in as one block and keep their order: prepending a, b to a menu with c gives a,
      // b, c.
      list.insert(where, items->begin(), items->end());
      // Comes after the last possible refusal and still under the lock.
      builder.commit();
    }
    changed(store);
    return OrderedJson(nullptr);
  };
}

// Depth first, each child before its own items. When two items share an id, one inside the first
// submenu is found before one that follows that submenu at the top level. The root itself is not
// compared. The caller holds the store's mutex for as long as it uses the pointer.
const Node* find_by_id(const Node& root, const std::string& id) {
  for (const auto& child : root.items) {
    if (child->id == id) return child.get();
    if (auto found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// The standard menu bar of a desktop application, with the actions this platform has.
Json default_menu_options() {
  // The option form that pages send as well, so the default menu is built by the same Builder as
  // any other.
  auto predefined = [](const char* name) { return Json{{"item", name}}; };
  return Json{
      {"items", Json::array({
                    Json{{"text", "File"}, {"items", Json::array({predefined("CloseWindow"), predefined("Quit")})}},
                    Json{{"text", "Edit"},
                         {"items", Json::array({predefined("Undo"), predefined("Redo"), predefined("Separator"),
                                                predefined("Cut"), predefined("Copy"), predefined("Paste"),
                                                predefined("SelectAll")})}},
                    Json{{"text", "View"}, {"items", Json::array({predefined("Fullscreen")})}},
                    Json{{"text", "Window"},
                         {"items", Json::array({predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                                                predefined("CloseWindow")})}},
                    Json{{"text", "Help"}, {"items", Json::array({predefined("About")})}},
                })}};
}

// The command is registered all the same, so a page that calls it learns why it fails. The text is
// made once, here, and captured ready for use.
AddonCommand only_on_macos(std::string name) {
  return answering([text = fmt::format("menu|{} exists only on macOS", name)](
                       const Invocation&) -> Result<OrderedJson> { return fail(text); });
}

}  // namespace

Result<std::shared_ptr<Node>> node_arg(const Invocation& inv, std::string_view rid_key) {
  auto found = resource_arg<Node>(inv, rid_key);
  if (!found) return fail(found.error());
  auto node = *found;
  // A `kind` argument describes the node under `rid`, so it is not looked at for any other key. It
  // is optional; a wrong one is answered like an unknown number, which catches a number that
  // belongs to a node of another kind.
  if (rid_key == "rid") {
    auto kind = inv.opt_arg<std::string>("kind");
    if (!kind) return fail(kind.error());
    // An unknown name gives an empty optional, which equals no kind, so it is refused too.
    if (*kind && kind_named(**kind) != node->kind) return fail(invalid_resource(node->rid));
  }
  return node;
}

// As node_arg, for an item named inside an argument. Here the kind is always compared.
Result<std::shared_ptr<Node>> node_of(App& app, const ItemRef& ref) {
  auto node = resources_of(app).get<Node>(ref.rid);
  if (!node || kind_named(ref.kind) != node->kind) return fail(invalid_resource(ref.rid));
  return node;
}

// `desktop` may be null. Pages can then still build and change menus, and only the commands that
// show one are refused.
void register_menu(App& app, std::string product_name, ImageScope images, std::shared_ptr<MenuDesktop> desktop) {
  auto store = std::make_shared<MenuStore>(std::move(product_name), std::move(images));
  store->set_desktop(std::move(desktop));
  app.states().manage(store);
  resources_of(app);

  std::map<std::string, AddonCommand, std::less<>> commands{
      {"new", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto kind_name = inv.arg<std::string>("kind");
         if (!kind_name) return fail(kind_name.error());
         auto kind = kind_named(*kind_name);
         if (!kind) return fail(bad_arg(inv, "kind", fmt::format("unknown menu kind {}", *kind_name)));
         // Missing options become an empty object, which leaves it to the builder to say what the
         // kind needs.
         Json options = Json::object();
         if (std::holds_alternative<Json>(inv.payload())) {
           const Json& args = std::get<Json>(inv.payload());
           if (args.is_object() && args.contains("options")) options = args["options"];
         }
         Builder builder(inv, store);
         auto node = builder.node(*kind, options, "options");
         if (!node) return fail(node.error());
         // Reached only when the whole tree could be built; a failure above returns without a
         // commit.
         builder.commit();
         return handle_of(**node);
       })},
      {"create_default", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         Builder builder(inv, store);
         auto node = builder.node(Kind::Menu, default_menu_options(), "options");
         if (!node) return fail(node.error());
         builder.commit();
         return handle_of(**node);
       })},
      {"append", command(add_items(Place::Back))},
      {"prepend", command(add_items(Place::Front))},
      {"insert", command(add_items(Place::At))},
      {"remove", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = container_arg(inv);
         if (!menu) return fail(menu.error());
         auto item = inv.arg<ItemRef>("item");
         if (!item) return fail(item.error());
         auto found_node = node_of(inv.app(), *item);
         if (!found_node) return fail(found_node.error());
         auto node = *found_node;
         {
           std::lock_guard lock(store.mutex());
           auto& list = (*menu)->items;
           // Compares pointers among the direct children only, so an item inside a submenu has to
           // be removed from that submenu.
           auto found = std::find(list.begin(), list.end(), node);
           if (found == list.end()) return fail(fmt::format("item {} is not in this menu", item->rid));
           // Takes the item out of this menu only. Its number stays in the resource table, so the
           // page can add it again.
           list.erase(found);
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"remove_at", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = container_arg(inv);
         if (!menu) return fail(menu.error());
         auto position = inv.arg<std::size_t>("position");
         if (!position) return fail(position.error());
         OrderedJson removed;
         {
           std::lock_guard lock(store.mutex());
           auto& list = (*menu)->items;
           // Unlike `insert`, a position past the end is no error: the page gets null, and the
           // desktop is not told because nothing changed.
           if (*position >= list.size()) return OrderedJson(nullptr);
           // Made before the erase, which may drop the last reference to the node.
           removed = item_handle(*list[*position]);
           list.erase(list.begin() + std::ptrdiff_t(*position));
         }
         changed(store);
         return removed;
       })},
      {"items", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = container_arg(inv);
         if (!menu) return fail(menu.error());
         // Held during the walk, so the list that is answered shows the menu at a single moment.
         std::lock_guard lock(store.mutex());
         OrderedJson out = OrderedJson::array();
         for (const auto& item : (*menu)->items) out.push_back(item_handle(*item));
         return out;
       })},
      {"get", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = container_arg(inv);
         if (!menu) return fail(menu.error());
         auto id = inv.arg<std::string>("id");
         if (!id) return fail(id.error());
         // Held until the handle is made, because `found` is a bare pointer into the tree. An
         // unknown id is answered with null.
         std::lock_guard lock(store.mutex());
         const Node* found = find_by_id(**menu, *id);
         return found ? item_handle(*found) : OrderedJson(nullptr);
       })},
      {"text", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::MenuItem, Kind::Submenu, Kind::Predefined, Kind::Check, Kind::Icon}, "text");
         if (!node) return fail(node.error());
         std::lock_guard lock(store.mutex());
         return OrderedJson((*node)->text);
       })},
      {"set_text", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::MenuItem, Kind::Submenu, Kind::Predefined, Kind::Check, Kind::Icon}, "text");
         if (!node) return fail(node.error());
         // Decoded before the lock is taken, so a bad argument leaves the old text in place and
         // the lock is held only for the assignment.
         auto text = inv.arg<std::string>("text");
         if (!text) return fail(text.error());
         {
           std::lock_guard lock(store.mutex());
           (*node)->text = std::move(*text);
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"is_enabled", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         // Predefined items are left out here although they have a text: pages can neither read
         // nor set their enabled state.
         auto node = node_with(inv, {Kind::MenuItem, Kind::Submenu, Kind::Check, Kind::Icon}, "enabled state");
         if (!node) return fail(node.error());
         std::lock_guard lock(store.mutex());
         return OrderedJson((*node)->enabled);
       })},
      {"set_enabled", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::MenuItem, Kind::Submenu, Kind::Check, Kind::Icon}, "enabled state");
         if (!node) return fail(node.error());
         auto enabled = inv.arg<bool>("enabled");
         if (!enabled) return fail(enabled.error());
         {
           std::lock_guard lock(store.mutex());
           (*node)->enabled = *enabled;
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"set_accelerator", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::MenuItem, Kind::Check, Kind::Icon}, "accelerator");
         if (!node) return fail(node.error());
         auto accelerator = inv.opt_arg<std::string>("accelerator");
         if (!accelerator) return fail(accelerator.error());
         // Stays empty when no accelerator is given, and storing the empty text removes the old
         // one.
         std::string normal;
         if (*accelerator) {
           // What gets stored is the normalised form, not the page's spelling. One that cannot be
           // normalised leaves the old accelerator in place.
           auto checked = normalise_accelerator(**accelerator);
           if (!checked) return fail(bad_arg(inv, "accelerator", checked.error()));
           normal = *checked;
         }
         {
           std::lock_guard lock(store.mutex());
           (*node)->accelerator = normal;
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"is_checked", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::Check}, "check state");
         if (!node) return fail(node.error());
         std::lock_guard lock(store.mutex());
         return OrderedJson((*node)->checked);
       })},
      {"set_checked", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::Check}, "check state");
         if (!node) return fail(node.error());
         auto checked = inv.arg<bool>("checked");
         if (!checked) return fail(checked.error());
         {
           std::lock_guard lock(store.mutex());
           (*node)->checked = *checked;
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"set_icon", command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto node = node_with(inv, {Kind::Icon}, "icon");
         if (!node) return fail(node.error());
         // Stays null when `icon` is missing or null, which removes the item's icon.
         std::shared_ptr<const Image> icon;
         if (std::holds_alternative<Json>(inv.payload())) {
           const Json& args = std::get<Json>(inv.payload());
           if (args.is_object() && args.contains("icon") && !args["icon"].is_null()) {
             // Outside the lock, because a path makes this read and decode a file. An icon given
             // by number shares the page's image and does not copy it.
             auto image = image_value(inv, store.images(), "icon", args["icon"]);
             if (!image) return fail(image.error());
             icon = *image;
           }
         }
         {
           std::lock_guard lock(store.mutex());
           (*node)->icon = std::move(icon);
         }
         changed(store);
         return OrderedJson(nullptr);
       })},
      {"popup", desktop_command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = container_arg(inv);
         if (!menu) return fail(menu.error());
         // The store's mutex is not held here, so a desktop that shows the menu may take it.
         return store.desktop()->popup(inv, *menu);
       })},
      {"set_as_window_menu", desktop_command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = node_arg(inv);
         if (!menu) return fail(menu.error());
         // Tested directly and not through container_arg, since a submenu holds items too but
         // cannot serve as a menu bar.
         if ((*menu)->kind != Kind::Menu) return fail("only a Menu can be a window menu");
         auto window = inv.opt_arg<std::string>("window");
         if (!window) return fail(window.error());
         // Without a `window` argument the menu goes to the window the call came from.
         return store.desktop()->set_as_window_menu(inv, *menu, window->value_or(inv.source().window));
       })},
      {"set_as_app_menu", desktop_command([](const Invocation& inv, MenuStore& store) -> Result<OrderedJson> {
         auto menu = node_arg(inv);
         if (!menu) return fail(menu.error());
         if ((*menu)->kind != Kind::Menu) return fail("only a Menu can be the application menu");
         return store.desktop()->set_as_app_menu(inv, *menu);
       })},
      {"set_as_help_menu_for_nsapp", only_on_macos("set_as_help_menu_for_nsapp")},
      {"set_as_windows_menu_for_nsapp", only_on_macos("set_as_windows_menu_for_nsapp")},
  };
  register_commands(app, "menu", std::move(commands));
}

}  // namespace tovra::addons::menu
