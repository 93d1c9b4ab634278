/*
 * Serves a tray icon on the session bus: an object that answers property reads and clicks, with a
 * DBusMenu server beside it for the menu. A watch on the watcher's bus name starts a registration
 * each time the watcher appears, and the outcome goes to the caller through host_changed, true
 * when a host has the icon and false when another way of showing it is needed. Setters store the
 * new state in look_ first and then signal it, because property() reads it from there. Replies can
 * arrive after a newer registration or after the item is gone, so they carry a generation and a
 * weak pointer.
 */
#include "framework/gtk/status_notifier_item.h"

#include <fmt/format.h>

#include "framework/gtk/desktop_libraries.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace {

// Must match the interface name in kIntrospection, or item_interface() finds nothing and create()
// fails.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Used both as the bus name to watch and call, and as the interface of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that does not answer within this time is taken as absent.
constexpr int kWatcherTimeoutMs = 5000;

// GDBus checks incoming calls against this description, so on_method_call() gets arguments of the
// types given here. A property added here also needs a branch in property() that returns the same
// type.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use. The result belongs to the node, so callers do not release it; it is null if
// the XML does not parse.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);  // kept for the process
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Wraps one picture as an array of a single (width, height, bytes) entry, or as an empty array
// when there is none. The bytes must be width * height * 4 long, as keep_pixels() leaves them: 22
// by 22 takes 1936. The result is a floating reference that whatever it is put into takes over.
GVariant* pixmaps(const std::vector<std::uint8_t>& argb, std::uint32_t width, std::uint32_t height) {
  if (argb.empty()) return empty_pixmaps();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", gint32(width), gint32(height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Travels with one registration call and is freed by its callback. The pointer expires with the
// item, so a late reply does not reach a destroyed one.
struct PendingRegistration {
  std::weak_ptr<StatusNotifierItem*> item;
  unsigned generation;
};

}  // namespace

// Each step that fails returns an error with what was already set up undone. Until the item exists
// the bus reference has to be released by hand; afterwards the destructor does it.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id, std::string path, Look look,
                                                                       Handlers handlers) {
  // The menu is served over DBusMenu; without it the caller falls back to the XEmbed icon.
  if (const auto& menus = dbusmenu_library(); !menus) return fail(menus.error());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = fmt::format("no session bus: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return fail(text);
  }
  GDBusInterfaceInfo* info = item_interface();
  if (!info) {
    g_object_unref(bus);
    return fail("the StatusNotifierItem interface description does not parse");
  }
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(bus, std::move(id), std::move(path), std::move(look), std::move(handlers)));
  // No setter is given, as each property in the description is read-only.
  static const GDBusInterfaceVTable vtable{
      &StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property, nullptr, {}};
  // GDBus keeps the bare item pointer for its callbacks. It stays valid because the item lives on
  // the heap and unregisters the object in its destructor.
  item->object_id_ =
      g_dbus_connection_register_object(bus, item->path_.c_str(), info, &vtable, item.get(), nullptr, &error);
  // Zero means failure, for example when the path already carries this interface. The destructor
  // then has no object to hide or unregister.
  if (!item->object_id_) {
    std::string text = fmt::format("the tray icon cannot be put on the session bus at {}: {}", item->path_,
                                   error ? error->message : "unknown error");
    g_clear_error(&error);
    return fail(text);
  }
  item->menu_server_ = dbusmenu_library()->dbusmenu_server_new(item->menu_path_.c_str());
  // An empty root, so that the menu path has something to serve before the first real menu is set.
  item->set_menu(nullptr);
  // Watched last, so that the object and its menu are in place before a host is told of them. The
  // callbacks come from the main loop, not from inside this call, so host_changed does not fire
  // before create() returns.
  item->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->watcher_appeared();
      },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<StatusNotifierItem*>(self)->watcher_vanished(); },
      item.get(), nullptr);
  return item;
}

// menu_path_ is built from the member path_, the parameter having been moved from, so path_ must
// stay declared ahead of it. self_ is the token that pending registrations hold weakly.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string path, Look look,
                                       Handlers handlers)
    : bus_(bus),
      id_(std::move(id)),
      path_(std::move(path)),
      menu_path_(path_ + "/Menu"),
      look_(std::move(look)),
      handlers_(std::move(handlers)),
      self_(std::make_shared<StatusNotifierItem*>(this)) {
  keep_pixels(look_.icon);
  // The converted copy in argb_ is the one served; dropping this one avoids holding the picture
  // twice.
  look_.icon = {};
}

// Turns RGBA into the ARGB byte order that IconPixmap uses: a pixel 10, 20, 30, 255 becomes 255,
// 10, 20, 30. A picture with no area, or with fewer bytes than its size needs (16 for 2 by 2),
// leaves no pixels and a size of zero, which pixmaps() serves as an empty array. Surplus bytes are
// ignored.
void StatusNotifierItem::keep_pixels(const Pixels& icon) {
  size_t count = size_t(icon.width) * icon.height;
  argb_.clear();
  icon_width_ = icon_height_ = 0;
  if (count == 0 || icon.rgba.size() < count * 4) return;
  argb_.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    argb_[i * 4 + 0] = icon.rgba[i * 4 + 3];
    argb_[i * 4 + 1] = icon.rgba[i * 4 + 0];
    argb_[i * 4 + 2] = icon.rgba[i * 4 + 1];
    argb_[i * 4 + 3] = icon.rgba[i * 4 + 2];
  }
  icon_width_ = icon.width;
  icon_height_ = icon.height;
}

// Callbacks are cut off first: the watch ends, the pending call is cancelled, and self_ expires so
// that even a reply already under way finds no item. Only then are the object and the menu taken
// off the bus.
StatusNotifierItem::~StatusNotifierItem() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (pending_) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  self_.reset();
  // Hosts hide a passive item; the watcher only notices our going when the whole connection ends.
  if (object_id_) {
    // Sent while the object is still registered. A passive item is hidden already and needs no
    // signal.
    if (look_.active) emit("NewStatus", g_variant_new("(s)", "Passive"));
    g_dbus_connection_unregister_object(bus_, object_id_);
  }
  if (menu_server_) g_object_unref(menu_server_);
  // Ours may be the last reference to the shared connection, whose end would drop what is still
  // queued: it goes once the queue is written.
  g_dbus_connection_flush(
      bus_, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer) {
        // A failed flush is ignored, as nothing is left to act on it. The reference released next
        // is the one create() obtained.
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        g_object_unref(bus);
      },
      nullptr);
}

// Starts a registration with the watcher that has just come up; host_changed waits for its reply.
// Suppose a call went out as generation 5 and the watcher restarts: vanishing makes it 6,
// appearing makes it 7, and a late answer marked 5 is dropped by registration_done().
void StatusNotifierItem::watcher_appeared() {
  ++generation_;
  if (pending_) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  registered_ = false;
  // Stays set after the reply, until the watcher changes or the item goes; cancelling a finished
  // call does nothing.
  pending_ = g_cancellable_new();
  // The item gives its object path and claims no bus name of its own. Auto-start is off, so the
  // call does not launch a watcher that has just gone.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", path_.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, pending_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the data from here, so it is freed on each way out, cancellation included.
        std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
          g_variant_unref(reply);
        auto item = pending->item.lock();
        // A cancelled call was given up by this class itself, so it is no verdict on the watcher
        // and must not trigger the fallback.
        if (item && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          (*item)->registration_done(pending->generation, error == nullptr, error ? error->message : "");
        g_clear_error(&error);
      },
      new PendingRegistration{self_, generation_});
}

// Also called once at the start when there is no watcher.
void StatusNotifierItem::watcher_vanished() {
  // Makes any answer from the departed watcher outdated, even one that cancelling came too late to
  // stop.
  ++generation_;
  if (pending_) {
    g_cancellable_cancel(pending_);
    g_clear_object(&pending_);
  }
  registered_ = false;
  // Calling a copy keeps the function alive even if the handler destroys this item, and no member
  // is used after it.
  if (auto changed = handlers_.host_changed) changed(false);
}

void StatusNotifierItem::registration_done(unsigned generation, bool ok, const std::string& error) {
  // An answer for an earlier watcher must not change the state of the present one.
  if (generation != generation_) return;
  registered_ = ok;
  if (!ok)
    log::warn(log::kAppTarget, "The StatusNotifierWatcher did not take the tray icon ({}); trying the XEmbed tray",
              error);
  // A refusal or a timeout is reported just like a missing watcher, with false.
  if (auto changed = handlers_.host_changed) changed(ok);
}

// Broadcast to whoever listens, with no destination. args is a floating tuple that the call takes
// over, or null for a signal without arguments.
void StatusNotifierItem::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, signal, args, nullptr);
}

// Besides the protocol's own signals, for hosts that follow properties the standard way.
void StatusNotifierItem::properties_changed(std::initializer_list<const char*> names) {
  // Values come from property(), so the state must be updated before this is called, and each name
  // must be one property() knows, as a null value cannot go into the dictionary. The null at the
  // end of the tuple stands for an empty list of invalidated names.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  for (const char* name : names) g_variant_builder_add(&changed, "{sv}", name, property(name));
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kItemInterface, &changed, nullptr), nullptr);
}

// An unchanged title sends nothing, which spares hosts a needless re-read; the other setters that
// compare do the same.
void StatusNotifierItem::set_title(const std::string& title) {
  if (title == look_.title) return;
  look_.title = title;
  emit("NewTitle");
  properties_changed({"Title"});
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  if (tooltip == look_.tooltip) return;
  look_.tooltip = tooltip;
  emit("NewToolTip");
  properties_changed({"ToolTip"});
}

void StatusNotifierItem::set_active(bool active) {
  if (active == look_.active) return;
  look_.active = active;
  // Unlike the other signals, this one carries the new value itself.
  emit("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
  properties_changed({"Status"});
}

// The interface has no signal of its own for this property, so PropertiesChanged is the only
// notice.
void StatusNotifierItem::set_item_is_menu(bool item_is_menu) {
  if (item_is_menu == look_.item_is_menu) return;
  look_.item_is_menu = item_is_menu;
  properties_changed({"ItemIsMenu"});
}

// Announced without comparing, so a new picture under an old file name still reaches the hosts.
// Name, folder and pixels change together before the first signal, so a host does not read a mix
// of old and new.
void StatusNotifierItem::set_icon(const std::string& name, const std::string& theme_path, const Pixels& icon) {
  look_.icon_name = name;
  look_.icon_theme_path = theme_path;
  keep_pixels(icon);
  emit("NewIcon");
  properties_changed({"IconThemePath", "IconName", "IconPixmap"});
}

// A GTK menu is translated into DBusMenu items; null puts an empty root in place of the old menu,
// so the server is not left with the previous one.
void StatusNotifierItem::set_menu(GtkMenu* menu) {
  const DbusmenuLibrary& lib = *dbusmenu_library();  // found by create()
  DbusmenuMenuitem* root = menu ? lib.dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu)) : lib.dbusmenu_menuitem_new();
  lib.dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);  // the server holds it now
}

// The one source of values for both bus reads and properties_changed(). Each value is a new
// floating reference, and null means the name is unknown.
GVariant* StatusNotifierItem::property(const char* name) const {
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id_.c_str());
  if (n == "Title") return g_variant_new_string(look_.title.c_str());
  if (n == "Status") return g_variant_new_string(look_.active ? "Active" : "Passive");
  // Zero, as the item is not tied to a window.
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string(look_.icon_theme_path.c_str());
  if (n == "IconName") return g_variant_new_string(look_.icon_name.c_str());
  if (n == "IconPixmap") return pixmaps(argb_, icon_width_, icon_height_);
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") return g_variant_new_string("");
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  // The tooltip goes in the title field of the structure, with no picture beside it.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), look_.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(look_.item_is_menu);
  if (n == "Menu") return g_variant_new_object_path(menu_path_.c_str());
  return nullptr;
}

// Each call must be answered exactly once, with an error or an empty reply. A known method whose
// handler is not set still gets the empty reply, so the host does not see a failure.
void StatusNotifierItem::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string_view m = method;
  // A copy, so it stays callable if the click leads to this item being destroyed; self is not used
  // once it runs.
  std::function<void(int, int)> handler;
  if (m == "Activate")
    handler = self->handlers_.activate;
  else if (m == "SecondaryActivate")
    handler = self->handlers_.secondary_activate;
  else if (m == "ContextMenu")
    handler = self->handlers_.context_menu;
  else if (m != "Scroll") {  // scrolling over the icon means nothing here
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
    return;
  }
  gint32 x = 0, y = 0;
  // Read only when there is a handler. Scroll gets none, and its arguments are an integer and a
  // string, which "(ii)" would not fit.
  if (handler) g_variant_get(args, "(ii)", &x, &y);
  // The host is answered first: what the click does is ours to finish.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (handler) handler(x, y);
}

// GDBus takes over the returned value. A null return must come with the error set, which is then
// sent to the caller.
GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                              GError** error, gpointer data) {
  GVariant* value = static_cast<StatusNotifierItem*>(data)->property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

}  // namespace tovra::gtk
