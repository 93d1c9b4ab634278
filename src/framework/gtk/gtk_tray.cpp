// The tray icon through Ayatana AppIndicator (StatusNotifierItem). The indicator protocol gives
// the application no left-click event: hosts open the menu on a left click. The closest thing we
// can offer is the middle click ("secondary activation"), which we point at the first menu item.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"

namespace tovra::gtk::detail {

GdkPixbuf* pixbuf_from(const Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() < size_t(pixels.width) * pixels.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(pixels.rgba.data(), size_t(pixels.width) * pixels.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(pixels.width),
                                                int(pixels.height), int(pixels.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

// The indicator takes an icon by file name, so the picture is written to the user's run-time
// folder first.
std::string write_icon(const std::string& id, const Pixels& icon) {
  namespace fs = std::filesystem;
  GdkPixbuf* pixbuf = pixbuf_from(icon);
  if (!pixbuf) return {};
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "tovra-maps";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // One file per icon, rewritten at each start (only the first instance of a session gets here).
  fs::path file = dir / fmt::format("tray-{}.png", id);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    g_clear_error(&error);
    return {};
  }
  return file.string();
}

class IndicatorTray : public Tray {
 public:
  IndicatorTray(const std::string& id, const Pixels& icon, const std::string& title) {
    icon_file_ = write_icon(id, icon);
    indicator_ = app_indicator_new(fmt::format("tovra-maps-{}", id).c_str(),
                                   icon_file_.empty() ? "application-x-executable" : icon_file_.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!title.empty()) app_indicator_set_title(indicator_, title.c_str());
  }

  ~IndicatorTray() override {
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  // Hosts show the indicator's title as its tooltip; there is no separate tooltip.
  Result<void> set_tooltip(std::string_view text) override {
    app_indicator_set_title(indicator_, std::string(text).c_str());
    return {};
  }

  Result<void> set_menu(std::vector<MenuItem> items) override {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return fail("failed to create the tray menu");
    GtkWidget* first = nullptr;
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
      if (!first) first = widget;
    }
    if (menu_) g_object_unref(menu_);
    menu_ = GTK_MENU(g_object_ref_sink(menu));
    app_indicator_set_menu(indicator_, menu_);
    if (first) app_indicator_set_secondary_activate_target(indicator_, first);
    // An indicator without a menu is not shown at all, so it becomes active only now.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Result<void> set_show_menu_on_left_click(bool show) override {
    if (show) return {};
    return fail("the status notifier host opens the menu on a left click; the middle click activates the first item");
  }

  void on_menu_event(std::function<void(const MenuEvent&)> handler) override { menu_handler_ = std::move(handler); }
  // The indicator reports no clicks on the icon itself; the handler is kept for hosts that could.
  void on_tray_event(std::function<void(const TrayIconEvent&)> handler) override { tray_handler_ = std::move(handler); }

 private:
  void menu_activated(const std::string& id) {
    if (menu_handler_) menu_handler_(MenuEvent{id});
  }

  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::string icon_file_;
  std::function<void(const MenuEvent&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> tray_handler_;
};

}  // namespace

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title) {
  return std::make_unique<IndicatorTray>(id, icon, title);
}

}  // namespace tovra::gtk::detail
