#pragma once
// Menus on GTK: the menu bars of windows, pop-up menus and the menus of tray icons, drawn from the
// page-built tree and redrawn after each change. Item clicks reach the pages as the event
// "menu-item-click" with {"id": ...}; predefined items act on their window instead.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/addons/menu/menu_model.h"

namespace tovra::addons::menu {

inline constexpr std::string_view kMenuItemClickEvent = "menu-item-click";

class GtkMenus : public MenuDesktop, public std::enable_shared_from_this<GtkMenus> {
 public:
  GtkMenus(std::weak_ptr<App> app, std::shared_ptr<MenuStore> store);

  void changed() override;
  Result<OrderedJson> popup(const Invocation& inv, std::shared_ptr<Node> menu) override;
  Result<OrderedJson> set_as_window_menu(const Invocation& inv, std::shared_ptr<Node> menu,
                                         std::string window) override;
  Result<OrderedJson> set_as_app_menu(const Invocation& inv, std::shared_ptr<Node> menu) override;

  // Main thread only. A floating GtkMenu that shows `root` and follows its changes while it lives.
  GtkMenu* tracked_menu(std::shared_ptr<Node> root);
  // Redraws every tracked menu now.
  void redraw();

 private:
  struct Tracked {
    GtkMenuShell* shell;  // weak: dropped when the shell is destroyed
    std::shared_ptr<Node> root;
    GtkAccelGroup* accel;  // of a window's menu bar; null otherwise
  };

  void populate(GtkMenuShell* shell, const View& view, GtkAccelGroup* accel);
  GtkWidget* item_widget(const View& item, GtkAccelGroup* accel);
  void track(GtkMenuShell* shell, std::shared_ptr<Node> root, GtkAccelGroup* accel);
  Result<OrderedJson> place_window_menu(GtkWindow* window, const std::string& label, std::shared_ptr<Node> menu);
  static void on_activate(GtkMenuItem* item, gpointer data);

  std::weak_ptr<App> app_;
  std::weak_ptr<MenuStore> store_;                             // the store holds this object
  std::vector<Tracked> tracked_;                               // main thread only
  std::map<std::string, std::shared_ptr<Node>> window_menus_;  // main thread only
  std::shared_ptr<Node> app_menu_;                             // main thread only
};

// Registers the `menu` module drawn on GTK.
void register_gtk_menu(App& app, std::string product_name, ImageScope images);

// The GTK menus of the application, once the module is registered.
std::shared_ptr<GtkMenus> gtk_menus(App& app);

}  // namespace tovra::addons::menu
