#pragma once
// The tray icon's toolkit side, for the add-ons that give it a menu of their own and change its
// picture, title and visibility.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/gtk/webview_app.h"

namespace tovra::gtk {

class NativeTray : public Tray {
 public:
  virtual Result<void> set_icon(const Pixels& icon) = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  // Where the picture files that the indicator reads are written; the user's run-time folder by default.
  virtual Result<void> set_icon_dir(std::filesystem::path dir) = 0;
  // Takes its own reference on `menu`; null removes the menu.
  virtual Result<void> set_gtk_menu(GtkMenu* menu) = 0;

  virtual GtkMenu* gtk_menu() const = 0;
  virtual std::string title() const = 0;
  virtual bool visible() const = 0;
  virtual std::string icon_file() const = 0;
};

// `id` names the indicator on the bus and its picture file (any character but letters, digits,
// '-' and '_' becomes '_').
std::unique_ptr<NativeTray> make_native_tray(const std::string& id, const Pixels& icon, const std::string& title);

}  // namespace tovra::gtk
