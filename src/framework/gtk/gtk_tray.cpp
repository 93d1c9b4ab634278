// The tray icon: a StatusNotifierItem of our own while a watcher is on the session bus, else an
// XEmbed icon (GtkStatusIcon) for the old-style system tray. Both report the clicks on the icon
// itself, so a left click can do what the application wants instead of always opening the menu.
#include "framework/gtk/gtk_tray.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/status_notifier_item.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace detail {

// Returns a new reference that the caller must release, or null when a side is zero or the buffer
// is too short. A 16 x 16 picture needs 16 * 16 * 4 = 1024 bytes; bytes beyond that are ignored.
GdkPixbuf* pixbuf_from(const Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() < size_t(pixels.width) * pixels.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's buffer. The
  // pixbuf holds its own reference to the bytes, which is why ours can be dropped right after.
  GBytes* bytes = g_bytes_new(pixels.rgba.data(), size_t(pixels.width) * pixels.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(pixels.width),
                                                int(pixels.height), int(pixels.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr const char* kFallbackIconName = "application-x-executable";

// Makes an id usable inside a file name: "main.tray" becomes "main_tray". Different ids can give
// the same result, so it does not identify a tray by itself.
std::string safe_name(const std::string& id) {
  std::string out = id;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return out;
}

// Hosts draw tray icons a few dozen pixels wide. A larger picture is scaled down first: it goes
// over the bus, whose messages have a size limit, and into a file, on the window's thread.
constexpr int kMaxIconSide = 256;

// Takes over the caller's reference: the result is either the same pixbuf or a scaled one with the
// original released. Callers must go on with the returned pointer only.
GdkPixbuf* tray_sized(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (width <= kMaxIconSide && height <= kMaxIconSide) return pixbuf;
  // The smaller ratio keeps the proportions and fits both sides: 1024 x 512 gives min(0.25, 0.5) =
  // 0.25, so 256 x 128. A 2000 x 4 strip would get a height of 0 after truncation, hence the lower
  // bound of 1.
  double scale = std::min(double(kMaxIconSide) / width, double(kMaxIconSide) / height);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, std::max(1, int(width * scale)), std::max(1, int(height * scale)),
                                              GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  return scaled;
}

// The picture's pixels as RGBA rows without padding.
std::vector<std::uint8_t> rgba_of(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out;
  out.reserve(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are found by the stride, which can be larger than width * channels because of
      // padding. A picture without an alpha channel gets 255, fully opaque.
      const guint8* p = pixels + size_t(y) * stride + size_t(x) * channels;
      out.insert(out.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8(255)});
    }
  return out;
}

// The sides come from the pixbuf, so `rgba` must have been made from that same pixbuf.
Pixels pixels_of(GdkPixbuf* pixbuf, const std::vector<std::uint8_t>& rgba) {
  return Pixels{rgba, std::uint32_t(gdk_pixbuf_get_width(pixbuf)), std::uint32_t(gdk_pixbuf_get_height(pixbuf))};
}

// Hosts that take icons by name find ours as a file in a folder we name to them. Each change gets
// a new file name: hosts keep showing a file they have read once.
Result<fs::path> write_icon(const fs::path& dir, const std::string& name, GdkPixbuf* pixbuf) {
  // Shared by all trays, so two trays whose names come out equal still write to different files
  // within this process.
  static std::atomic<unsigned> revision{0};
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, the save below fails
  // and reports it.
  fs::create_directories(dir, ec);
  fs::path file = dir / fmt::format("tray-{}-{}.png", name, ++revision);
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    std::string text = fmt::format("failed to write the tray icon {}: {}", file.string(), error ? error->message : "");
    g_clear_error(&error);
    return fail(text);
  }
  return file;
}

// A menu built ahead of its icon. Items report to whatever icon it is on.
class GtkTrayMenu : public TrayMenu {
 public:
  ~GtkTrayMenu() override {
    if (menu) g_object_unref(menu);
  }
  // A reference of our own, released in the destructor; a tray showing the menu holds another.
  GtkMenu* menu = nullptr;
  // Set while a tray has this menu attached and empty otherwise, in which case activating an item
  // does nothing.
  std::function<void(const std::string&)> on_item;
};

// User data of one menu item's signal. The pointer is weak because the menu object owns the GTK
// menu, which owns the item and so this data; a strong pointer would close a cycle and none of
// them would be freed.
struct ItemActivation {
  std::weak_ptr<GtkTrayMenu> menu;
  std::string id;
};

// Keeps the wanted state in its members and passes each change on to whichever of item_ and
// status_icon_ exists. An XEmbed icon made late therefore starts from the current picture, title
// and tooltip. The callbacks capture a bare `this`, so the destructor has to cut them all off.
class DesktopTray : public NativeTray {
 public:
  DesktopTray(const std::string& id, const Pixels& icon, const std::string& title)
      : id_(id), name_(safe_name(id)), title_(title), icon_dir_(fs::path(g_get_user_runtime_dir()) / "tovra-maps") {
    static unsigned trays = 0;  // main thread only
    bus_path_ = fmt::format("/org/tovra_maps/tray/{}", ++trays);
    if (GdkPixbuf* pixbuf = detail::pixbuf_from(icon)) {
      pixbuf_ = tray_sized(pixbuf);
      if (auto file = write_icon(icon_dir_, name_, pixbuf_)) icon_file_ = *file;
    }
    StatusNotifierItem::Look look;
    look.title = title_;
    look.item_is_menu = menu_on_left_;
    // An unusable picture leaves pixbuf_ null; the look then carries no pixels and icon_names
    // supplies the fallback name.
    std::vector<std::uint8_t> rgba = pixbuf_ ? rgba_of(pixbuf_) : std::vector<std::uint8_t>{};
    if (pixbuf_) look.icon = pixels_of(pixbuf_, rgba);
    std::tie(look.icon_name, look.icon_theme_path) = icon_names();
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [this](int x, int y) { primary_click(x, y); };
    handlers.secondary_activate = [this](int, int) { tray_event(TrayIconEvent::Button::Middle); };
    handlers.context_menu = [this](int x, int y) {
      tray_event(TrayIconEvent::Button::Right);
      popup_menu_at(x, y);
    };
    // Decides between the two kinds of icon: a registered item hides the XEmbed icon, and a lost
    // or missing watcher brings it up.
    handlers.host_changed = [this](bool registered) {
      sni_ = registered ? Sni::Registered : Sni::Absent;
      update_xembed();
    };
    auto item = StatusNotifierItem::create(fmt::format("tovra-maps-{}", name_), bus_path_, std::move(look),
                                           std::move(handlers));
    if (item) {
      item_ = std::move(*item);
    } else {
      log::warn(log::kAppTarget, "The tray icon is not offered to StatusNotifier hosts: {}", item.error());
      // Without an item no host_changed report will come, so the state is set by hand to let the
      // XEmbed icon take over.
      sni_ = Sni::Absent;
      update_xembed();
    }
  }

  ~DesktopTray() override {
    // The application may still share the menu after this tray is gone, so its link back to `this`
    // is cut first.
    if (auto* menu = dynamic_cast<GtkTrayMenu*>(tray_menu_.get())) menu->on_item = nullptr;
    item_.reset();
    if (status_icon_) {
      // The signal handlers carry `this` as their data; disconnecting them keeps a status icon
      // that someone else still references from calling into a destroyed tray.
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
    if (menu_) g_object_unref(menu_);
    if (pixbuf_) g_object_unref(pixbuf_);
    remove_icon_file();
  }

  Result<void> set_tooltip(std::string_view text) override {
    tooltip_ = std::string(text);
    if (item_) item_->set_tooltip(tooltip_);
    if (status_icon_) apply_xembed_texts();
    return {};
  }

  Result<void> set_title(std::string_view text) override {
    title_ = std::string(text);
    if (item_) item_->set_title(title_);
    if (status_icon_) apply_xembed_texts();
    return {};
  }

  Result<void> set_menu(std::shared_ptr<TrayMenu> menu) override {
    auto* built = dynamic_cast<GtkTrayMenu*>(menu.get());
    // A null menu is valid and removes the current one; only a non-null menu of another class is
    // refused.
    if (menu && !built) return fail("the tray menu was not made for this desktop");
    // Has to come before tray_menu_ is assigned, because set_gtk_menu detaches and drops whatever
    // tray_menu_ holds. Setting the same menu again works too: `menu` keeps it alive and on_item
    // is filled in again below.
    if (auto attached = set_gtk_menu(built ? built->menu : nullptr); !attached) return attached;
    tray_menu_ = std::move(menu);
    if (built)
      built->on_item = [this](const std::string& id) {
        // Calls a copy, so a handler that installs another handler does not destroy the function
        // it is running in.
        if (auto handler = menu_handler_) handler(MenuEvent{id});
      };
    return {};
  }

  Result<void> set_gtk_menu(GtkMenu* menu) override {
    // The old menu's items must stop reporting here. This also runs when a plain GtkMenu replaces
    // a menu that came through set_menu.
    if (auto* previous = dynamic_cast<GtkTrayMenu*>(tray_menu_.get())) {
      previous->on_item = nullptr;
      tray_menu_.reset();
    }
    // The new menu is referenced before the old one is released, so passing the menu already in
    // use does not free it. Sinking also takes over the floating reference of a new widget.
    if (menu) g_object_ref_sink(menu);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    if (item_) item_->set_menu(menu_);
    return {};
  }

  Result<void> set_icon(const Pixels& icon) override {
    GdkPixbuf* pixbuf = detail::pixbuf_from(icon);
    // Returns before anything is changed, so an invalid picture leaves the present icon in place.
    if (!pixbuf) return fail(fmt::format("invalid tray icon: {} x {} pixels", icon.width, icon.height));
    if (pixbuf_) g_object_unref(pixbuf_);
    pixbuf_ = tray_sized(pixbuf);
    // Also clears icon_file_. If the write below fails, icon_names then gives the fallback name
    // and not a file that has been deleted.
    remove_icon_file();
    // Without the file the host still gets the pixels.
    if (auto file = write_icon(icon_dir_, name_, pixbuf_))
      icon_file_ = *file;
    else
      log::warn(log::kAppTarget, "{}", file.error());
    // Read only after the write, since the name changes with every new file.
    auto [name, path] = icon_names();
    if (item_) item_->set_icon(name, path, pixels_of(pixbuf_, rgba_of(pixbuf_)));
    if (status_icon_) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf_);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return {};
  }

  Result<void> set_icon_dir(std::filesystem::path dir) override {
    // Used from the next set_icon on; the present file stays where it is, and icon_names keeps
    // naming its folder.
    icon_dir_ = std::move(dir);
    return {};
  }

  Result<void> set_visible(bool visible) override {
    visible_ = visible;
    if (item_) item_->set_active(visible);
    // The XEmbed icon follows the flag as well, but only comes up when the item has no watcher.
    update_xembed();
    return {};
  }

  Result<void> set_show_menu_on_left_click(bool show) override {
    menu_on_left_ = show;
    if (item_) item_->set_item_is_menu(show);
    return {};
  }

  void on_menu_event(std::function<void(const MenuEvent&)> handler) override { menu_handler_ = std::move(handler); }
  void on_tray_event(std::function<void(const TrayIconEvent&)> handler) override { tray_handler_ = std::move(handler); }

  GtkMenu* gtk_menu() const override { return menu_; }
  std::string title() const override { return title_; }
  std::string tooltip() const override { return tooltip_; }
  bool visible() const override { return visible_; }
  bool shows_menu_on_left_click() const override { return menu_on_left_; }
  std::string icon_file() const override { return icon_file_.string(); }
  std::string bus_path() const override { return bus_path_; }
  GtkStatusIcon* status_icon() const override { return status_icon_; }

  // Tells where the icon is shown now, not where it is wanted: an XEmbed icon counts only once a
  // tray has embedded it, and a hidden tray reports None even while registered.
  Host host() const override {
    if (!visible_) return Host::None;
    if (sni_ == Sni::Registered) return Host::StatusNotifier;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ && gtk_status_icon_is_embedded(status_icon_)) return Host::XEmbed;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return Host::None;
  }

 private:
  // Unknown lasts until the first report about a watcher. No XEmbed icon is made in that state, so
  // none flashes up before StatusNotifier has had its chance.
  enum class Sni { Unknown, Registered, Absent };

  std::pair<std::string, std::string> icon_names() const {
    if (icon_file_.empty()) return {kFallbackIconName, ""};
    // Splits the path into the name and folder that a host looks up: /run/x/tray-main-3.png gives
    // "tray-main-3" and "/run/x".
    return {icon_file_.stem().string(), icon_file_.parent_path().string()};
  }

  void tray_event(TrayIconEvent::Button button, TrayIconEvent::ButtonState state = TrayIconEvent::ButtonState::Released,
                  TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click) {
    // As with the menu handler, a copy is called so that the handler may be replaced during the
    // call.
    if (auto handler = tray_handler_) handler(TrayIconEvent{id_, kind, button, state});
  }

  // A left click: the menu when it opens on a left click, else the application's own action.
  void primary_click(int x, int y) {
    // Both conditions are needed: with the flag set but no menu attached, the click is still
    // reported to the application.
    if (menu_on_left_ && menu_) return popup_menu_at(x, y);
    tray_event(TrayIconEvent::Button::Left);
  }

  // For a host's request, which comes with no input event of ours to anchor the menu to.
  void popup_menu_at(int x, int y) {
    if (!menu_) return;
    // Kept in a member because GTK holds on to the pointer and may ask for the position again
    // while the menu is open; a local would be gone by then.
    popup_at_ = {x, y};
    GtkMenuPositionFunc at_point = [](GtkMenu*, gint* px, gint* py, gboolean* push_in, gpointer data) {
      auto* at = static_cast<std::pair<int, int>*>(data);
      *px = at->first;
      *py = at->second;
      *push_in = TRUE;
    };
    // (0, 0) is what hosts send when they do not know: then it opens at the pointer.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(menu_, nullptr, nullptr, x == 0 && y == 0 ? nullptr : at_point, &popup_at_, 0,
                   gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Under the pointer that clicked the XEmbed icon.
  void popup_menu_for_click() {
    if (!menu_) return;
    // Returns a copy that has to be freed on both paths. gtk_menu_popup_at_pointer needs the
    // event's window, so without one the menu opens through the (0, 0) case.
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger && gdk_event_get_window(trigger))
      gtk_menu_popup_at_pointer(menu_, trigger);
    else
      popup_menu_at(0, 0);
    if (trigger) gdk_event_free(trigger);
  }

  // The XEmbed icon stands in only while no StatusNotifier watcher has the item.
  void update_xembed() {
    // When the watcher leaves, sni_ becomes Absent and the icon is made or shown again; when it
    // returns, the icon is hidden but kept for the next time.
    bool wanted = visible_ && sni_ == Sni::Absent;
    if (wanted && !status_icon_) make_status_icon();
    if (!status_icon_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool shown = gtk_status_icon_get_visible(status_icon_);
    // Touched only on a change, so repeated reports of the same state have no effect and the check
    // for a tray below runs only when the icon is newly shown.
    if (wanted != shown) gtk_status_icon_set_visible(status_icon_, wanted);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (wanted && !shown && !detail::xembed_tray_present()) say_no_tray_once();
  }

  static void say_no_tray_once() {
    static bool said = false;  // main thread only
    if (said) return;
    said = true;
    log::warn(log::kAppTarget,
              "No system tray on this desktop (no StatusNotifier watcher on the session bus, no XEmbed tray): the tray "
              "icon is not shown; starting Tovra Maps again shows its main window");
  }

  void make_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ =
        pixbuf_ ? gtk_status_icon_new_from_pixbuf(pixbuf_) : gtk_status_icon_new_from_icon_name(kFallbackIconName);
    // Starts hidden so that update_xembed sees the step from hidden to shown and does its check
    // for a tray.
    gtk_status_icon_set_visible(status_icon_, FALSE);
    gtk_status_icon_set_name(status_icon_, fmt::format("tovra-maps-{}", name_).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    apply_xembed_texts();
    // Clicks are taken from the buttons themselves: "activate" comes on the press, and a left
    // click counts at its release.
    g_signal_connect(status_icon_, "button-press-event",
                     detail::callback([](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                       return static_cast<DesktopTray*>(self)->xembed_press(event);
                     }),
                     this);
    g_signal_connect(status_icon_, "button-release-event",
                     detail::callback([](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                       return static_cast<DesktopTray*>(self)->xembed_release(event);
                     }),
                     this);
    g_signal_connect(status_icon_, "popup-menu", detail::callback([](GtkStatusIcon*, guint, guint, gpointer self) {
                       static_cast<DesktopTray*>(self)->popup_menu_for_click();
                     }),
                     this);
  }

  void apply_xembed_texts() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_title(status_icon_, title_.c_str());
    // An empty tooltip falls back to the title, so clearing the tooltip shows the title again.
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.empty() ? title_.c_str() : tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static std::optional<TrayIconEvent::Button> button_of(const GdkEventButton* event) {
    switch (event->button) {
      case GDK_BUTTON_PRIMARY:
        return TrayIconEvent::Button::Left;
      case GDK_BUTTON_MIDDLE:
        return TrayIconEvent::Button::Middle;
      case GDK_BUTTON_SECONDARY:
        return TrayIconEvent::Button::Right;
      default:
        // Other buttons, such as the side buttons of a mouse, give no value, and both callers then
        // return FALSE to let the event pass on.
        return std::nullopt;
    }
  }

  gboolean xembed_press(GdkEventButton* event) {
    auto button = button_of(event);
    if (!button) return FALSE;
    bool left = *button == TrayIconEvent::Button::Left;
    // The menu takes the whole click: neither this press nor its release is reported to the
    // application.
    if (left && menu_on_left_ && menu_) {
      popup_menu_for_click();
      return TRUE;
    }
    // GDK sends a double click as press, release, press, double press, release, so the handler
    // gets Pressed events for both presses before the DoubleClick one. A triple press matches
    // neither branch and is not reported.
    if (event->type == GDK_BUTTON_PRESS)
      tray_event(*button, TrayIconEvent::ButtonState::Pressed);
    else if (event->type == GDK_2BUTTON_PRESS)
      tray_event(*button, TrayIconEvent::ButtonState::Pressed, TrayIconEvent::Kind::DoubleClick);
    // The right button goes on to "popup-menu"; the others end here.
    return *button == TrayIconEvent::Button::Right ? FALSE : TRUE;
  }

  gboolean xembed_release(GdkEventButton* event) {
    auto button = button_of(event);
    if (!button) return FALSE;
    // The press has already opened the menu; reporting the release would run the application's
    // left-click action on top of it.
    if (*button == TrayIconEvent::Button::Left && menu_on_left_ && menu_) return TRUE;
    tray_event(*button);
    return TRUE;
  }

  void remove_icon_file() {
    if (icon_file_.empty()) return;
    std::error_code ec;
    // A failed removal is ignored, and the path is forgotten either way, so it is not tried again.
    fs::remove(icon_file_, ec);
    icon_file_.clear();
  }

  std::string id_;
  std::string name_;
  std::string title_;
  std::string tooltip_;
  fs::path icon_dir_;
  fs::path icon_file_;
  std::string bus_path_;
  GdkPixbuf* pixbuf_ = nullptr;
  bool visible_ = true;
  bool menu_on_left_ = true;
  // Our own reference, whether the menu came from set_menu or set_gtk_menu.
  GtkMenu* menu_ = nullptr;
  std::shared_ptr<TrayMenu> tray_menu_;  // the menu set by set_menu, whose items report here
  std::pair<int, int> popup_at_{0, 0};
  Sni sni_ = Sni::Unknown;
  std::unique_ptr<StatusNotifierItem> item_;
  GtkStatusIcon* status_icon_ = nullptr;
  std::function<void(const MenuEvent&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> tray_handler_;
};

}  // namespace

std::unique_ptr<NativeTray> make_native_tray(const std::string& id, const Pixels& icon, const std::string& title) {
  return std::make_unique<DesktopTray>(id, icon, title);
}

namespace detail {

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title) {
  return make_native_tray(id, icon, title);
}

Result<std::shared_ptr<TrayMenu>> make_tray_menu(const std::vector<MenuItem>& items) {
  auto built = std::make_shared<GtkTrayMenu>();
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("failed to create the tray menu");
  // Turns the floating reference into one owned by `built`, whose destructor then releases the
  // menu on the early returns below as well.
  built->menu = GTK_MENU(g_object_ref_sink(menu));
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    if (!widget) return fail(fmt::format("failed to create the menu item {}", item.id));
    gtk_widget_set_name(widget, item.id.c_str());
    g_signal_connect_data(
        widget, "activate", detail::callback([](GtkMenuItem*, gpointer data) {
          auto* activation = static_cast<ItemActivation*>(data);
          // The strong pointer keeps the menu object alive for the rest of the call, even when the
          // handler makes the tray drop its own reference to it.
          auto owner = activation->menu.lock();
          if (!owner || !owner->on_item) return;
          auto on_item = owner->on_item;  // the handler may replace the menu
          on_item(activation->id);
        }),
        new ItemActivation{built, item.id}, [](gpointer data, GClosure*) { delete static_cast<ItemActivation*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return std::shared_ptr<TrayMenu>(std::move(built));
}

}  // namespace detail
}  // namespace tovra::gtk
