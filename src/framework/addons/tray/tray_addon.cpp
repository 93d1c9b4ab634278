/*
 * Lets pages create and change tray icons, each held as a resource and listed by name in one
 * shared table. register_tray has to run before adopt_main_tray, which does nothing while that
 * table is absent. Commands on an existing icon find it by its resource number, do the GTK work
 * through call_main and answer with its result. The table's mutex guards names and numbers, and
 * the resource table's lock is taken inside it, not the other way round. The program's own icon is
 * borrowed, while an icon made for a page belongs to its handle.
 */
#include "framework/addons/tray/tray_addon.h"

#include <fmt/format.h>

#include "framework/gtk/main_lane.h"
#include "framework/addons/menu/menu_gtk.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/gtk_tray.h"

namespace tovra::addons::tray {
namespace {

constexpr std::string_view kMainId = "main";

// The record of which names are taken, kept as app state. Icons refer back to it weakly, so a
// handle can still be closed after the table is gone.
class TrayIds {
 public:
  static constexpr std::string_view kTypeName = "tovra::addons::tray::TrayIds";
  std::mutex mutex;
  std::map<std::string, ResourceId, std::less<>> ids;  // 0 while an icon is being made
  std::uint64_t next = 0;
  gtk::NativeTray* main = nullptr;  // the program's own icon, once adopted
};

// Touched on the GTK main thread only, but for `id` (fixed) and the resource number.
struct TrayIcon : Resource {
  std::string id;
  // The icon that commands act on: the same object as `owned` for a page's icon, or the borrowed
  // TrayIds::main. A borrowed icon must outlive the handles on it.
  gtk::NativeTray* native = nullptr;
  std::unique_ptr<gtk::NativeTray> owned;  // null for the program's own icon
  std::weak_ptr<TrayIds> ids;
  // Known only once the icon is in the resource table; 0 until then.
  ResourceId rid = 0;
  bool is_main() const { return !owned; }

  // Closed by the page: its id is free again (the program's own icon only loses this handle).
  void close() override {
    auto table = ids.lock();
    if (!table) return;
    std::lock_guard lock(table->mutex);
    // The number has to match as well as the name. If the name was freed and taken again under
    // number 9, a late close of handle 5 leaves the new entry alone.
    if (auto it = table->ids.find(id); it != table->ids.end() && it->second == rid) table->ids.erase(it);
  }

  // The icon goes away on the main thread, in a later turn than this (never inside one of its own
  // callbacks); with the loop already ended it stays until the exit.
  ~TrayIcon() override {
    if (!owned) return;
    // The pointer is released first, or unique_ptr would delete the icon right here, on whichever
    // thread dropped the last reference.
    auto* doomed = owned.release();
    // After the loop has ended it is left to the process's end, never deleted off the thread.
    (void)gtk::post_main_later([doomed] { delete doomed; });
  }
};

std::string bad_arg(const Invocation& inv, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command(), reason);
}

// Absent, null and a payload that is not a JSON object all give nullptr, so callers handle them as
// one case. The pointer leads into the invocation's payload and is valid only as long as that is.
const Json* raw_arg(const Invocation& inv, std::string_view key) {
  if (!std::holds_alternative<Json>(inv.payload())) return nullptr;
  const Json& args = std::get<Json>(inv.payload());
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

Result<std::shared_ptr<TrayIcon>> tray_arg(const Invocation& inv) { return resource_arg<TrayIcon>(inv); }

gtk::Pixels pixels_of(const Image& image) { return gtk::Pixels{image.rgba, image.width, image.height}; }

// The GtkMenu of the menu that `value` names ([rid, kind] of a Menu or Submenu); main thread.
Result<std::shared_ptr<menu::Node>> menu_value(const Invocation& inv, std::string_view key, const Json& value) {
  auto ref = de::decode<menu::ItemRef>(value);
  if (!ref) return fail(bad_arg(inv, key, ref.error()));
  auto node = menu::node_of(inv.app(), *ref);
  if (!node) return fail(node.error());
  // An item reference can also name a plain entry, which has no menu of its own to show, so only
  // containers pass.
  if (!menu::is_container((*node)->kind)) return fail(fmt::format("a {} cannot be a tray menu", ref->kind));
  return node;
}

Result<void> attach_menu(App& app, gtk::NativeTray& tray, std::shared_ptr<menu::Node> node) {
  // An empty node takes the current menu off the icon.
  if (!node) return tray.set_gtk_menu(nullptr);
  auto menus = menu::gtk_menus(app);
  if (!menus) return fail("the menu module is not registered");
  GtkMenu* built = menus->tracked_menu(std::move(node));
  // A new GTK widget starts with a floating reference. Sinking it gives this function a reference
  // of its own, which keeps the menu alive during set_gtk_menu and is dropped afterwards, whether
  // or not the tray accepted the menu.
  g_object_ref_sink(built);
  auto attached = tray.set_gtk_menu(built);
  g_object_unref(built);
  return attached;
}

Result<std::filesystem::path> icon_dir(const Invocation& inv, const ImageScope& images, const Json& value) {
  if (!value.is_string()) return fail(bad_arg(inv, "path", "expected a path"));
  return scoped_path(inv, images, value.get<std::string>());
}

AddonCommand on_tray(std::function<Result<OrderedJson>(const Invocation&, TrayIcon&)> body) {
  // `tray` holds a share of the icon until the body has run, so a page that closes the handle
  // meanwhile cannot destroy it under the command. The inner lambda can capture by reference
  // because call_main returns the body's result, and so ends after it.
  return answering_async([body](const Invocation& inv) -> Result<OrderedJson> {
    auto tray = tray_arg(inv);
    if (!tray) return fail(tray.error());
    return gtk::call_main([&]() -> Result<OrderedJson> { return body(inv, **tray); });
  });
}

Result<OrderedJson> answer(Result<void> r) {
  if (!r) return fail(r.error());
  return OrderedJson(nullptr);
}

}  // namespace

namespace {

// A handle on the program's own icon; under the lock of `ids`.
ResourceId add_main_handle(App& app, const std::shared_ptr<TrayIds>& ids) {
  auto icon = std::make_shared<TrayIcon>();
  icon->id = std::string(kMainId);
  // `owned` stays null, which is what makes is_main answer true and keeps the destructor from
  // deleting the program's icon.
  icon->native = ids->main;
  icon->ids = ids;
  icon->rid = resources_of(app).add(icon);
  // This replaces any earlier number under the name, so lookups by name lead to the newest handle.
  ids->ids[std::string(kMainId)] = icon->rid;
  return icon->rid;
}

}  // namespace

void adopt_main_tray(App& app, gtk::Tray* tray) {
  auto* native = dynamic_cast<gtk::NativeTray*>(tray);
  auto ids = app.states().get<TrayIds>();
  // Another kind of tray, or a null one, is passed over, and pages then get no handle on it.
  if (!native || !ids) return;
  std::lock_guard lock(ids->mutex);
  ids->main = native;
  add_main_handle(app, ids);
}

// Gives nullptr when the number is unknown or belongs to another kind of resource. The pointer is
// borrowed: it does not keep the icon alive.
gtk::NativeTray* native_tray(App& app, ResourceId rid) {
  auto tray = resources_of(app).get<TrayIcon>(rid);
  return tray ? tray->native : nullptr;
}

void register_tray(App& app, ImageScope images) {
  app.states().manage(std::make_shared<TrayIds>());
  resources_of(app);
  std::map<std::string, AddonCommand, std::less<>> commands{
      {"new", answering_async([images](const Invocation& inv) -> Result<OrderedJson> {
         const Json* options = raw_arg(inv, "options");
         // Stands in for missing options, so the code below reads one object either way and finds
         // each option absent.
         Json none = Json::object();
         if (!options) options = &none;
         if (!options->is_object()) return fail(bad_arg(inv, "options", "expected an object of tray options"));
         auto text = [&](const char* name) -> Result<std::optional<std::string>> {
           auto v = de::opt_field<std::string>(*options, name);
           if (!v) return fail(bad_arg(inv, "options", fmt::format("`{}`: {}", name, v.error())));
           return v;
         };
         auto id = text("id");
         if (!id) return fail(id.error());
         auto tooltip = text("tooltip");
         if (!tooltip) return fail(tooltip.error());
         auto title = text("title");
         if (!title) return fail(title.error());
         // The older name and the newer one; the newer wins when both are given.
         std::optional<bool> menu_on_left;
         // The loop order decides: with menuOnLeftClick true and showMenuOnLeftClick false, the
         // second pass overwrites the first and the result is false. With neither given, the value
         // stays unset and the icon's own setting is left alone.
         for (const char* name : {"menuOnLeftClick", "showMenuOnLeftClick"}) {
           auto left = de::opt_field<bool>(*options, name);
           if (!left) return fail(bad_arg(inv, "options", fmt::format("`{}`: {}", name, left.error())));
           if (*left) menu_on_left = **left;
         }
         std::shared_ptr<const Image> icon;
         if (options->contains("icon") && !(*options)["icon"].is_null()) {
           auto image = image_value(inv, images, "icon", (*options)["icon"]);
           if (!image) return fail(image.error());
           icon = *image;
         }
         std::shared_ptr<menu::Node> menu_node;
         if (options->contains("menu") && !(*options)["menu"].is_null()) {
           auto node = menu_value(inv, "options", (*options)["menu"]);
           if (!node) return fail(node.error());
           menu_node = *node;
         }
         std::optional<std::filesystem::path> dir;
         if (options->contains("tempDirPath") && !(*options)["tempDirPath"].is_null()) {
           auto path = icon_dir(inv, images, (*options)["tempDirPath"]);
           if (!path) return fail(path.error());
           dir = *path;
         }
         // Every option has been decoded by now. The early returns above therefore happen before a
         // name is reserved and have nothing to undo.
         auto ids = inv.state<TrayIds>("trays");
         if (!ids) return fail(ids.error());
         std::string tray_id;
         {
           // The lock ends with this block, before call_main: the main thread locks the same mutex
           // further down and would otherwise wait for this thread while this thread waits for it.
           std::lock_guard lock((*ids)->mutex);
           // Without an id from the page, the counter supplies one, starting with "tovra-tray-1".
           tray_id = *id ? **id : fmt::format("tovra-tray-{}", ++(*ids)->next);
           // The name is held while the icon is made: two pages cannot take the same one.
           if ((tray_id == kMainId && (*ids)->main) || !(*ids)->ids.emplace(tray_id, 0).second)
             return fail(fmt::format("a tray icon with the id {} exists already", tray_id));
         }
         auto made = gtk::call_main([&]() -> Result<OrderedJson> {
           auto tray = std::make_shared<TrayIcon>();
           tray->id = tray_id;
           tray->owned = gtk::make_native_tray(tray_id, icon ? pixels_of(*icon) : gtk::Pixels{}, title->value_or(""));
           tray->native = tray->owned.get();
           // The directory, tooltip, title and click setting are extras: if one of them cannot be
           // set, the icon is still made. A menu that cannot be attached makes the whole command
           // fail.
           if (dir) (void)tray->native->set_icon_dir(*dir);
           if (*tooltip) (void)tray->native->set_tooltip(**tooltip);
           if (*title) (void)tray->native->set_title(**title);
           if (menu_on_left) (void)tray->native->set_show_menu_on_left_click(*menu_on_left);
           if (menu_node)
             if (auto attached = attach_menu(inv.app(), *tray->native, menu_node); !attached)
               return fail(attached.error());
           tray->ids = *ids;
           // Adding the resource and recording its number happen under one lock, so a lookup by
           // name sees either 0 or the final number.
           std::lock_guard lock((*ids)->mutex);
           tray->rid = resources_of(inv.app()).add(tray);
           (*ids)->ids[tray_id] = tray->rid;
           return OrderedJson::array({tray->rid, tray_id});
         });
         if (!made) {
           // Gives the reserved name back, so that a page can try again with the same id.
           std::lock_guard lock((*ids)->mutex);
           (*ids)->ids.erase(tray_id);
         }
         return made;
       })},
      {"get_by_id", answering([](const Invocation& inv) -> Result<OrderedJson> {
         auto id = inv.arg<std::string>("id");
         if (!id) return fail(id.error());
         auto ids = inv.state<TrayIds>("trays");
         if (!ids) return fail(ids.error());
         // Held across the search and add_main_handle, which expects the lock, so two pages asking
         // at once do not each make a new handle.
         std::lock_guard lock((*ids)->mutex);
         auto it = (*ids)->ids.find(*id);
         // The page closed its handle on the program's own icon: it gets a new one.
         if (it == (*ids)->ids.end() && *id == kMainId && (*ids)->main)
           return OrderedJson(add_main_handle(inv.app(), *ids));
         // A name that is only reserved is answered like an unknown one, because there is no
         // resource number to give yet.
         if (it == (*ids)->ids.end() || it->second == 0) return OrderedJson(nullptr);
         return OrderedJson(it->second);
       })},
      {"remove_by_id", answering([](const Invocation& inv) -> Result<OrderedJson> {
         auto id = inv.arg<std::string>("id");
         if (!id) return fail(id.error());
         if (*id == kMainId)
           return fail(
               "the tray icon main belongs to the application and cannot be removed: it is the way back to the main "
               "window");
         auto ids = inv.state<TrayIds>("trays");
         if (!ids) return fail(ids.error());
         ResourceId rid = 0;
         {
           // The name is freed under the lock before the resource is taken out. `take` is enough
           // afterwards: the icon's close would only free the name, which is already done. A
           // command still using the icon keeps it until it ends.
           std::lock_guard lock((*ids)->mutex);
           auto it = (*ids)->ids.find(*id);
           if (it == (*ids)->ids.end() || it->second == 0) return fail(fmt::format("no tray icon has the id {}", *id));
           rid = it->second;
           (*ids)->ids.erase(it);
         }
         // The icon disappears with its last holder, on the main thread.
         resources_of(inv.app()).take(rid);
         return OrderedJson(nullptr);
       })},
      {"set_icon", on_tray([images](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         const Json* value = raw_arg(inv, "icon");
         if (!value) return fail(bad_arg(inv, "icon", "a tray icon needs a picture"));
         auto image = image_value(inv, images, "icon", *value);
         if (!image) return fail(image.error());
         return answer(tray.native->set_icon(pixels_of(**image)));
       })},
      // Template pictures are a macOS idea (a monochrome mask tinted by the menu bar); here the
      // picture is shown as it is, so the flag changes nothing.
      {"set_icon_with_as_template", on_tray([images](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         const Json* value = raw_arg(inv, "icon");
         if (!value) return fail(bad_arg(inv, "icon", "a tray icon needs a picture"));
         auto image = image_value(inv, images, "icon", *value);
         if (!image) return fail(image.error());
         return answer(tray.native->set_icon(pixels_of(**image)));
       })},
      {"set_icon_as_template", on_tray([](const Invocation& inv, TrayIcon&) -> Result<OrderedJson> {
         // The flag is checked for its type and then dropped, so a wrong argument or an unknown
         // icon still fails as it would for the other commands.
         auto flag = inv.arg<bool>("asTemplate");
         if (!flag) return fail(flag.error());
         return OrderedJson(nullptr);
       })},
      {"set_menu", on_tray([](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         if (tray.is_main())
           return fail(
               "the menu of the tray icon main belongs to the application: it is the way back to the main window");
         // Left empty when the page gives no menu or null, which makes attach_menu remove the
         // present one.
         std::shared_ptr<menu::Node> node;
         if (const Json* value = raw_arg(inv, "menu")) {
           auto found = menu_value(inv, "menu", *value);
           if (!found) return fail(found.error());
           node = *found;
         }
         return answer(attach_menu(inv.app(), *tray.native, node));
       })},
      {"set_tooltip", on_tray([](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         auto text = inv.opt_arg<std::string>("tooltip");
         if (!text) return fail(text.error());
         // A missing tooltip clears the text instead of leaving the old one; `set_title` does the
         // same.
         return answer(tray.native->set_tooltip(text->value_or("")));
       })},
      {"set_title", on_tray([](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         auto text = inv.opt_arg<std::string>("title");
         if (!text) return fail(text.error());
         return answer(tray.native->set_title(text->value_or("")));
       })},
      {"set_visible", on_tray([](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         auto visible = inv.arg<bool>("visible");
         if (!visible) return fail(visible.error());
         // Only hiding is refused for the program's own icon; a request to show it goes through.
         if (!*visible && tray.is_main())
           return fail(
               "the tray icon main belongs to the application and stays shown: it is the way back to the main window");
         return answer(tray.native->set_visible(*visible));
       })},
      {"set_temp_dir_path", on_tray([images](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         const Json* value = raw_arg(inv, "path");
         // Used when the page names no directory. This path is built here and does not pass
         // through icon_dir, whose scope check applies to paths that pages give.
         std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tovra-maps";
         if (value) {
           auto path = icon_dir(inv, images, *value);
           if (!path) return fail(path.error());
           dir = *path;
         }
         return answer(tray.native->set_icon_dir(dir));
       })},
      {"set_show_menu_on_left_click", on_tray([](const Invocation& inv, TrayIcon& tray) -> Result<OrderedJson> {
         auto left = inv.arg<bool>("onLeft");
         if (!left) return fail(left.error());
         return answer(tray.native->set_show_menu_on_left_click(*left));
       })},
  };
  register_commands(app, "tray", std::move(commands));
}

}  // namespace tovra::addons::tray
