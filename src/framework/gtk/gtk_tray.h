#pragma once
// The tray icon's toolkit side, for the add-ons that give it a menu of their own and change its
// picture, title and visibility.
//
// The icon is a StatusNotifierItem of our own on the session bus, registered with the desktop's
// StatusNotifierWatcher (again whenever the watcher comes back), its menu exported over DBusMenu.
// While no watcher is on the bus it is an XEmbed icon (GtkStatusIcon) instead, for desktops with
// an old-style system tray.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/gtk/webview_app.h"

namespace tovra::gtk {

class NativeTray : public Tray {
 public:
  // Where the icon is shown right now.
  enum class Host { None, StatusNotifier, XEmbed };

  virtual Result<void> set_icon(const Pixels& icon) = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  // Where the picture files named to the StatusNotifier host are written; the user's run-time
  // folder by default.
  virtual Result<void> set_icon_dir(std::filesystem::path dir) = 0;
  // Takes its own reference on `menu`; null removes the menu.
  virtual Result<void> set_gtk_menu(GtkMenu* menu) = 0;

  virtual GtkMenu* gtk_menu() const = 0;
  virtual std::string title() const = 0;
  virtual std::string tooltip() const = 0;
  virtual bool visible() const = 0;
  virtual bool shows_menu_on_left_click() const = 0;
  virtual std::string icon_file() const = 0;
  virtual Host host() const = 0;
  // The item's object path on the session bus (its menu is at this path + "/Menu").
  virtual std::string bus_path() const = 0;
  // The XEmbed icon, while there is one.
  virtual GtkStatusIcon* status_icon() const = 0;
};

// `id` names the item on the bus and its picture file (any character but letters, digits, '-'
// and '_' becomes '_'). Main thread only, like every call on the tray.
std::unique_ptr<NativeTray> make_native_tray(const std::string& id, const Pixels& icon, const std::string& title);

}  // namespace tovra::gtk
