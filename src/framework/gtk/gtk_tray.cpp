// The tray icon through Ayatana AppIndicator (StatusNotifierItem). The indicator protocol gives
// the application no left-click event: hosts open the menu on a left click. The closest thing we
// can offer is the middle click ("secondary activation"), which we point at the first menu item.
#include "framework/gtk/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"

namespace tovra::gtk {
namespace detail {

GdkPixbuf* pixbuf_from(const Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() < size_t(pixels.width) * pixels.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(pixels.rgba.data(), size_t(pixels.width) * pixels.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(pixels.width),
                                                int(pixels.height), int(pixels.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

std::string safe_name(const std::string& id) {
  std::string out = id;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return out;
}

// The indicator takes an icon by file name, so the picture is written to a folder first. Each
// change gets a new file name: hosts keep showing a file they have read once.
Result<std::string> write_icon(const fs::path& dir, const std::string& name, const Pixels& icon) {
  static std::atomic<unsigned> revision{0};
  GdkPixbuf* pixbuf = detail::pixbuf_from(icon);
  if (!pixbuf) return fail(fmt::format("invalid tray icon: {} x {} pixels", icon.width, icon.height));
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / fmt::format("tray-{}-{}.png", name, ++revision);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = fmt::format("failed to write the tray icon {}: {}", file.string(), error ? error->message : "");
    g_clear_error(&error);
    return fail(text);
  }
  return file.string();
}

class IndicatorTray : public NativeTray {
 public:
  IndicatorTray(const std::string& id, const Pixels& icon, const std::string& title)
      : name_(safe_name(id)), icon_dir_(fs::path(g_get_user_runtime_dir()) / "tovra-maps") {
    if (auto file = write_icon(icon_dir_, name_, icon)) icon_file_ = *file;
    indicator_ = app_indicator_new(fmt::format("tovra-maps-{}", name_).c_str(),
                                   icon_file_.empty() ? "application-x-executable" : icon_file_.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!title.empty()) app_indicator_set_title(indicator_, title.c_str());
  }

  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
    remove_icon_file();
  }

  // Hosts show the indicator's title as its tooltip; there is no separate tooltip.
  Result<void> set_tooltip(std::string_view text) override { return set_title(text); }

  Result<void> set_title(std::string_view text) override {
    app_indicator_set_title(indicator_, std::string(text).c_str());
    return {};
  }

  Result<void> set_menu(std::vector<MenuItem> items) override {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return fail("failed to create the tray menu");
    for (auto& item : items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      if (!widget) {
        gtk_widget_destroy(menu);
        return fail(fmt::format("failed to create the menu item {}", item.id));
      }
      g_signal_connect_data(widget, "activate", detail::callback([](GtkMenuItem*, gpointer data) {
                              auto* self_id = static_cast<std::pair<IndicatorTray*, std::string>*>(data);
                              self_id->first->menu_activated(self_id->second);
                            }),
                            new std::pair<IndicatorTray*, std::string>(this, item.id),
                            [](gpointer data, GClosure*) { delete static_cast<std::pair<IndicatorTray*, std::string>*>(data); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    g_object_ref_sink(menu);
    auto attached = set_gtk_menu(GTK_MENU(menu));
    g_object_unref(menu);
    return attached;
  }

  Result<void> set_gtk_menu(GtkMenu* menu) override {
    if (menu) g_object_ref_sink(menu);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    if (!menu_) {
      // An indicator without a menu is not shown at all.
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      return {};
    }
    app_indicator_set_menu(indicator_, menu_);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    if (children) app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
    g_list_free(children);
    if (visible_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Result<void> set_icon(const Pixels& icon) override {
    auto file = write_icon(icon_dir_, name_, icon);
    if (!file) return fail(file.error());
    remove_icon_file();
    icon_file_ = *file;
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), nullptr);
    return {};
  }

  Result<void> set_icon_dir(std::filesystem::path dir) override {
    icon_dir_ = std::move(dir);
    return {};
  }

  Result<void> set_visible(bool visible) override {
    visible_ = visible;
    app_indicator_set_status(indicator_,
                             visible && menu_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  Result<void> set_show_menu_on_left_click(bool show) override {
    if (show) return {};
    return fail("the status notifier host opens the menu on a left click; the middle click activates the first item");
  }

  void on_menu_event(std::function<void(const MenuEvent&)> handler) override { menu_handler_ = std::move(handler); }
  // The indicator reports no clicks on the icon itself; the handler is kept for hosts that could.
  void on_tray_event(std::function<void(const TrayIconEvent&)> handler) override { tray_handler_ = std::move(handler); }

  GtkMenu* gtk_menu() const override { return menu_; }
  std::string title() const override {
    const char* t = app_indicator_get_title(indicator_);
    return t ? t : "";
  }
  bool visible() const override { return app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE; }
  std::string icon_file() const override { return icon_file_; }

 private:
  void menu_activated(const std::string& id) {
    if (menu_handler_) menu_handler_(MenuEvent{id});
  }

  void remove_icon_file() {
    if (icon_file_.empty()) return;
    std::error_code ec;
    fs::remove(icon_file_, ec);
  }

  std::string name_;
  fs::path icon_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  bool visible_ = true;
  std::string icon_file_;
  std::function<void(const MenuEvent&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> tray_handler_;
};

}  // namespace

std::unique_ptr<NativeTray> make_native_tray(const std::string& id, const Pixels& icon, const std::string& title) {
  return std::make_unique<IndicatorTray>(id, icon, title);
}

namespace detail {

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title) {
  return make_native_tray(id, icon, title);
}

}  // namespace detail
}  // namespace tovra::gtk
