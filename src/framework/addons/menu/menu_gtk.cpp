/*
 * Draws menu trees as GTK widgets and carries out or reports what the user picks. `populate` and
 * `item_widget` call each other to turn a snapshot of the nodes into widgets, and `on_activate`
 * handles an item through the Activation connected to it. Menu bars and tracked menus are listed
 * in `tracked_`, and `redraw` empties and refills them after a change; a pop-up is built once and
 * destroyed after it closes. The commands go through `gtk::call_main` before they touch widgets.
 */
#include "framework/addons/menu/menu_gtk.h"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "framework/gtk/main_lane.h"
#include "framework/gtk/window_registry.h"

namespace tovra::addons::menu {
namespace {

// Object data key under which a window remembers its menu bar, so that a second menu reuses the
// bar.
constexpr const char* kBarKey = "tovra-menu-bar";

GtkWindow* window_labelled(std::string_view label) { return gtk::find_window(label); }

// The application's windows, from the one registry, in label order.
std::vector<std::pair<std::string, GtkWindow*>> app_windows() {
  // The window pointers are bare, with no reference taken, so the list is for immediate use only.
  std::vector<std::pair<std::string, GtkWindow*>> out;
  for (const auto& w : gtk::WindowRegistry::instance().all()) out.emplace_back(w.label, w.window);
  return out;
}

// "Ctrl+Shift+Q" as GTK writes it: "<Control><Shift>q".
std::string gtk_accelerator(const std::string& normal) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t plus = normal.find('+', start);
    // A plus at the very end is the key itself: in "Ctrl++" the first plus ends "Ctrl", the second
    // stops the loop, and the result is "<Control>plus".
    if (plus == std::string::npos || plus + 1 == normal.size()) break;
    std::string mod = normal.substr(start, plus - start);
    out += mod == "Ctrl" ? "<Control>" : "<" + mod + ">";
    start = plus + 1;
  }
  std::string key = normal.substr(start);
  static const std::map<std::string, std::string> names{
      {"Space", "space"},        {"Enter", "Return"}, {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Plus", "plus"},    {"Minus", "minus"},         {"+", "plus"}};
  if (auto it = names.find(key); it != names.end()) return out + it->second;
  if (key.size() == 1) {
    // GDK names a letter by its lower-case form ("Q" gives "q") and punctuation by a word (","
    // gives "comma"). The returned string belongs to GDK and must not be freed.
    gchar* name = gdk_keyval_name(gdk_unicode_to_keyval(g_unichar_tolower(gunichar(key[0]))));
    return out + (name ? name : key);
  }
  // Longer names that are not in the table, such as "F5", pass through unchanged.
  return out + key;
}

GtkWindow* window_of(GtkWidget* widget) {
  // Up through the menus to what they are attached to: a menu bar's window or a pop-up's window.
  while (widget) {
    GtkWidget* parent = gtk_widget_get_parent(widget);
    // A menu's parent widget is the pop-up window GTK draws it in, which leads nowhere; the attach
    // widget is the item or window it was opened from.
    if (GTK_IS_MENU(widget)) parent = gtk_menu_get_attach_widget(GTK_MENU(widget));
    // The type test leaves out the pop-up windows that menus are drawn in.
    if (!parent && GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL)
      return GTK_WINDOW(widget);
    widget = parent;
  }
  // A tray menu belongs to no window: it acts on the active one, else on the main window.
  for (auto& [name, w] : app_windows())
    if (gtk_window_is_active(w)) return w;
  // May be null; `act` then does nothing except for "Quit".
  return window_labelled("main");
}

// Web views take the editing command by name, other widgets the signal. With a null `signal`, as
// for Undo, only a web view reacts.
void edit(GtkWindow* window, const char* command, const char* signal) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (!focus) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    // The signal is looked up first because emitting one that the focused widget's class lacks
    // makes GLib print a warning.
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  } else if (signal && g_signal_lookup(signal, G_OBJECT_TYPE(focus))) {
    g_signal_emit_by_name(focus, signal);
  }
}

void act(App* app, const std::string& predefined, GtkWindow* window, const std::string& product) {
  // Handled before the window test, since quitting must work with no window at all.
  if (predefined == "Quit") {
    if (app) app->request_exit(0);
    return;
  }
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window not yet realised has no GdkWindow; its state then counts as zero, that is, not
  // fullscreen.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (predefined == "Copy")
    edit(window, WEBKIT_EDITING_COMMAND_COPY, "copy-clipboard");
  else if (predefined == "Cut")
    edit(window, WEBKIT_EDITING_COMMAND_CUT, "cut-clipboard");
  else if (predefined == "Paste")
    edit(window, WEBKIT_EDITING_COMMAND_PASTE, "paste-clipboard");
  else if (predefined == "SelectAll")
    edit(window, WEBKIT_EDITING_COMMAND_SELECT_ALL, nullptr);
  else if (predefined == "Undo")
    edit(window, WEBKIT_EDITING_COMMAND_UNDO, nullptr);
  else if (predefined == "Redo")
    edit(window, WEBKIT_EDITING_COMMAND_REDO, nullptr);
  else if (predefined == "Minimize")
    gtk_window_iconify(window);
  else if (predefined == "Maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (predefined == "Fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN)
      gtk_window_unfullscreen(window);
    else
      gtk_window_fullscreen(window);
  } else if (predefined == "Hide")
    gtk_widget_hide(GTK_WIDGET(window));
  else if (predefined == "CloseWindow")
    gtk_window_close(window);
  else if (predefined == "About")
    gtk_show_about_dialog(window, "program-name", product.c_str(), "modal", TRUE, nullptr);
}

// What an item's handler needs, copied when the widget is built and owned by the signal
// connection. The node and the application are held weakly, so a widget left on screen keeps
// neither alive, and `id` can still be reported once the node is gone.
struct Activation {
  std::weak_ptr<GtkMenus> menus;
  std::weak_ptr<App> app;
  std::weak_ptr<Node> node;
  // Held strongly, as the handler uses its mutex and product name without a check.
  std::shared_ptr<MenuStore> store;
  Kind kind;
  std::string id;
  std::string predefined;
};

// Returns a new reference that the caller must release, or null. Sizes other than 16 by 16 are
// scaled to exactly that, so a 64 by 32 image is squeezed to a square.
GdkPixbuf* icon_pixbuf(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                              int(image.width) * 4);
  // The pixbuf holds its own reference to the bytes, which were copied from the image.
  g_bytes_unref(bytes);
  if (!full) return nullptr;
  constexpr int kSize = 16;
  if (image.width == kSize && image.height == kSize) return full;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, kSize, kSize, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

}  // namespace

// The store owns this object as its desktop, so a strong pointer back to it would keep both alive
// for good. The object itself must be owned by a shared_ptr, since `changed` and `track` use
// `weak_from_this`.
GtkMenus::GtkMenus(std::weak_ptr<App> app, std::shared_ptr<MenuStore> store)
    : app_(std::move(app)), store_(std::move(store)) {}

void GtkMenus::changed() {
  // From any thread: the menus on screen are redrawn on the main thread, in a later turn (never
  // inside the handler of one of their own items).
  (void)gtk::post_main_later([weak = weak_from_this()] {
    // A redraw still queued when the menus are gone does nothing.
    if (auto menus = weak.lock()) menus->redraw();
  });
}

// Main thread only. The shells stay in place and only their items are replaced, so a menu bar
// keeps its position in the window.
void GtkMenus::redraw() {
  // The destroy handler only sets `shell` to null, which leaves the vector's layout alone during a
  // loop; the dead entries are dropped here.
  std::erase_if(tracked_, [](const Tracked& t) { return t.shell == nullptr; });
  auto store = store_.lock();
  if (!store) return;
  for (auto& t : tracked_) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(t.shell));
    // `children` is a separate copy of the list, so destroying items while walking it is fine.
    // Destroying an item also frees its Activation.
    for (GList* it = children; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(children);
    populate(t.shell, store->snapshot(t.root), t.accel);
  }
}

// The entry keeps `root` alive but takes no reference on the shell, hence the destroy handler.
// That handler owns a heap copy of the weak pointer, deleted when the signal is disconnected.
void GtkMenus::track(GtkMenuShell* shell, std::shared_ptr<Node> root, GtkAccelGroup* accel) {
  tracked_.push_back(Tracked{shell, std::move(root), accel});
  // Forget the shell on destruction (which may come after the application is gone).
  g_signal_connect_data(
      shell, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<GtkMenus>*>(data)->lock())
          for (auto& t : self->tracked_)
            if (GTK_WIDGET(t.shell) == widget) t.shell = nullptr;
      }),
      new std::weak_ptr<GtkMenus>(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkMenus>*>(data); }, GConnectFlags(0));
}

// Only appends, so the shell must be empty beforehand if its items are to be replaced.
void GtkMenus::populate(GtkMenuShell* shell, const View& view, GtkAccelGroup* accel) {
  for (const auto& item : view.items) {
    GtkWidget* widget = item_widget(item, accel);
    if (!widget) continue;
    gtk_menu_shell_append(shell, widget);
    gtk_widget_show_all(widget);
  }
}

// Returns null for predefined items that are not drawn on Linux; `populate` skips those. `accel`
// is the window's accelerator group in a menu bar and null elsewhere.
GtkWidget* GtkMenus::item_widget(const View& item, GtkAccelGroup* accel) {
  if (item.kind == Kind::Predefined && !drawn_on_linux(item.predefined)) return nullptr;
  // Returned at once: a separator needs no label, shortcut or handler.
  if (item.kind == Kind::Predefined && item.predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* widget = nullptr;
  GtkWidget* label = nullptr;
  switch (item.kind) {
    case Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Before the handler is connected: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      label = gtk_bin_get_child(GTK_BIN(widget));
      break;
    case Kind::Icon: {
      widget = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GtkWidget* image = gtk_image_new();
      if (item.icon) {
        if (GdkPixbuf* pixbuf = icon_pixbuf(*item.icon)) {
          gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
          // The image widget has taken its own reference by now.
          g_object_unref(pixbuf);
        }
      }
      label = gtk_accel_label_new(item.text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      // The label sits inside a box here, so it has to be told which widget's shortcut to show.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(widget), box);
      break;
    }
    default:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      // GTK makes this child an accelerator label, so the shortcut can be set on it below.
      label = gtk_bin_get_child(GTK_BIN(widget));
  }
  gtk_widget_set_name(widget, item.id.c_str());
  // Predefined items stay sensitive whatever their `enabled` says.
  if (item.kind != Kind::Predefined) gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    // The submenu shares the accelerator group, so shortcuts of nested items work in a menu bar
    // too.
    populate(GTK_MENU_SHELL(submenu), item, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    // Leaves before the handler is connected, so opening a submenu sends no click event.
    return widget;
  }
  if (!item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
    // A key of zero means GTK could not parse the text; the item then shows no shortcut but can
    // still be clicked.
    if (key != 0) {
      // In a window's menu bar the keys work; elsewhere they are only shown.
      if (accel)
        gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      else if (label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
  }
  auto store = store_.lock();
  if (!store) return widget;
  // Belongs to the connection from here on: GObject runs the deleter below when the handler is
  // removed, at the latest with the widget.
  auto* activation = new Activation{weak_from_this(), app_, item.node, store, item.kind, item.id, item.predefined};
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(&GtkMenus::on_activate), activation,
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return widget;
}

// Predefined items are carried out here and send no event; the others send the click event with
// their id.
void GtkMenus::on_activate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  auto app = activation->app.lock();
  if (activation->kind == Kind::Predefined) {
    act(app.get(), activation->predefined, window_of(GTK_WIDGET(item)), activation->store->product_name());
    return;
  }
  if (activation->kind == Kind::Check) {
    if (auto node = activation->node.lock()) {
      // GTK has already toggled the item when this handler runs, so the state read is the new one.
      // The lock ends with this block, before the event is emitted.
      std::lock_guard lock(activation->store->mutex());
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
  }
  if (app) app->emit(kMenuItemClickEvent, OrderedJson{{"id", activation->id}});
}

GtkMenu* GtkMenus::tracked_menu(std::shared_ptr<Node> root) {
  GtkWidget* menu = gtk_menu_new();
  // The snapshot must be taken before the next line moves `root` away.
  if (auto store = store_.lock()) populate(GTK_MENU_SHELL(menu), store->snapshot(root), nullptr);
  track(GTK_MENU_SHELL(menu), std::move(root), nullptr);
  return GTK_MENU(menu);
}

// Returns the handle of the menu this label had before, or null. The first call for a window
// builds the bar; later calls only swap the root of its tracked entry. Main thread only.
Result<OrderedJson> GtkMenus::place_window_menu(GtkWindow* window, const std::string& label,
                                                std::shared_ptr<Node> menu) {
  OrderedJson previous(nullptr);
  if (auto it = window_menus_.find(label); it != window_menus_.end()) previous = handle_of(*it->second);
  auto* bar = static_cast<GtkMenuShell*>(g_object_get_data(G_OBJECT(window), kBarKey));
  if (!bar) {
    // The window's content moves into a box below the new menu bar.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar = GTK_MENU_SHELL(gtk_menu_bar_new());
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(bar), FALSE, FALSE, 0);
    if (content) {
      // Removing the content drops the window's reference, which may be the last one, so an extra
      // one keeps it alive until the box holds it.
      g_object_ref(content);
      gtk_container_remove(GTK_CONTAINER(window), content);
      gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
      g_object_unref(content);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    // Box and bar are shown one by one, not with `gtk_widget_show_all`, so hidden parts of the
    // content stay hidden.
    gtk_widget_show(box);
    gtk_widget_show(GTK_WIDGET(bar));
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    // The window holds its own reference to the group; this one passes to the bar, so the bare
    // pointer in the tracked entry stays valid as long as the bar.
    g_object_set_data_full(G_OBJECT(bar), "tovra-accel", accel, g_object_unref);
    g_object_set_data(G_OBJECT(window), kBarKey, bar);
    track(bar, menu, accel);
  } else {
    for (auto& t : tracked_)
      if (t.shell == bar) t.root = menu;
  }
  window_menus_[label] = menu;
  // A new bar is still empty at this point; this call fills it, and refills the other tracked
  // menus as well.
  redraw();
  return previous;
}

Result<OrderedJson> GtkMenus::set_as_window_menu(const Invocation&, std::shared_ptr<Node> menu, std::string label) {
  // The captured pointer keeps this object alive until the main thread has run the lambda.
  auto self = shared_from_this();
  return gtk::call_main([self, menu, label]() -> Result<OrderedJson> {
    GtkWindow* window = window_labelled(label);
    if (!window) return fail(fmt::format("window not found: {}", label));
    return self->place_window_menu(window, label, menu);
  });
}

Result<OrderedJson> GtkMenus::set_as_app_menu(const Invocation&, std::shared_ptr<Node> menu) {
  auto self = shared_from_this();
  return gtk::call_main([self, menu]() -> Result<OrderedJson> {
    // Off macOS the application menu is the menu bar of every window.
    OrderedJson previous = self->app_menu_ ? handle_of(*self->app_menu_) : OrderedJson(nullptr);
    for (auto& [label, window] : app_windows())
      if (auto placed = self->place_window_menu(window, label, menu); !placed) return placed;
    // Set only after the loop, so a failure in one window leaves the recorded application menu
    // unchanged.
    self->app_menu_ = menu;
    return previous;
  });
}

// Reads the arguments first, then opens the menu on the main thread. `at` may be {"Physical": {x,
// y}}, {"Logical": {x, y}} or a bare {x, y}, which counts as logical; without it the menu opens at
// the pointer.
Result<OrderedJson> GtkMenus::popup(const Invocation& inv, std::shared_ptr<Node> menu) {
  auto label = inv.opt_arg<std::string>("window");
  if (!label) return fail(label.error());
  std::optional<std::pair<double, double>> at;
  bool physical = false;
  if (std::holds_alternative<Json>(inv.payload())) {
    const Json& args = std::get<Json>(inv.payload());
    if (args.is_object() && args.contains("at") && !args["at"].is_null()) {
      Json position = args["at"];
      if (position.is_object() && position.contains("Physical")) {
        physical = true;
        position = position["Physical"];
      } else if (position.is_object() && position.contains("Logical")) {
        position = position["Logical"];
      }
      if (!position.is_object() || !position.contains("x") || !position.contains("y") || !position["x"].is_number() ||
          !position["y"].is_number())
        return fail(fmt::format("invalid args `at` for command `{}`: expected a position {{x, y}}", inv.command()));
      at = std::pair{position["x"].get<double>(), position["y"].get<double>()};
    }
  }
  auto self = shared_from_this();
  // With no `window` argument the menu opens in the window that sent the command.
  std::string window_label = label->value_or(inv.source().window);
  return gtk::call_main([self, menu, window_label, at, physical]() -> Result<OrderedJson> {
    GtkWindow* window = window_labelled(window_label);
    if (!window) return fail(fmt::format("window not found: {}", window_label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(window)))
      return fail(fmt::format("the window {} is not shown", window_label));
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
      // GTK works in logical units: a physical x of 300 at scale factor 2 becomes 150.
      int scale = physical ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1;
      rect.x = int(at->first / scale);
      rect.y = int(at->second / scale);
    } else {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
      // With no pointer device the rectangle stays at the window's top left corner.
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
    }
    auto store = self->store_.lock();
    if (!store) return fail("the application is shutting down");
    GtkWidget* popup = gtk_menu_new();
    // No accelerator group, so shortcuts in a pop-up are shown but do not work.
    self->populate(GTK_MENU_SHELL(popup), store->snapshot(menu), nullptr);
    // This attachment is what lets `window_of` find the window for a predefined item.
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
    // Gone once closed; an item's activation comes after the menu closes, so not at once.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       (void)gtk::post_main_later([shell] { gtk_widget_destroy(GTK_WIDGET(shell)); });
                     }),
                     nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    // Sent as soon as the menu is open, without waiting for a choice; that arrives as a click
    // event.
    return OrderedJson(nullptr);
  });
}

void register_gtk_menu(App& app, std::string product_name, ImageScope images) {
  // Must come first, as the store is fetched right after it and used without a check.
  register_menu(app, std::move(product_name), std::move(images), nullptr);
  auto store = app.states().get<MenuStore>();
  store->set_desktop(std::make_shared<GtkMenus>(app.weak_from_this(), store));
}

std::shared_ptr<GtkMenus> gtk_menus(App& app) {
  auto store = app.states().get<MenuStore>();
  // Null when the menu module is not registered, or when the store's desktop is not a GtkMenus.
  return store ? std::dynamic_pointer_cast<GtkMenus>(store->desktop()) : nullptr;
}

}  // namespace tovra::addons::menu
