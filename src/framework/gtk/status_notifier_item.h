#pragma once
// A StatusNotifierItem of our own on the session bus (org.kde.StatusNotifierItem): the object the
// desktop's tray host reads the icon, tooltip and menu from and sends clicks to. It registers with
// org.kde.StatusNotifierWatcher whenever a watcher owns that name, so a restarted watcher gets it
// again. Its menu is a GtkMenu exported over DBusMenu by libdbusmenu, which follows the menu's
// changes and activates its items when the host reports a click.
//
// Main thread only: the object's method calls and the watcher's news arrive on the main loop.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/gtk/webview_app.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tovra::gtk {

class StatusNotifierItem {
 public:
  struct Look {
    std::string title;
    std::string tooltip;
    bool active = true;        // Status "Active", else "Passive" (hosts hide it)
    bool item_is_menu = true;  // the host opens the menu on a primary click
    std::string icon_name;     // a picture file's name without ".png", found in icon_theme_path
    std::string icon_theme_path;
    Pixels icon;  // also sent as pixels, for hosts that take no file; only read by create()
  };

  struct Handlers {
    // The host's clicks, with the pointer's screen position as the host gives it.
    std::function<void(int x, int y)> activate;            // primary (left) click
    std::function<void(int x, int y)> secondary_activate;  // middle click
    std::function<void(int x, int y)> context_menu;        // the host asks us to open the menu
    // True once a watcher has taken the registration; false while there is none, or it refused.
    std::function<void(bool registered)> host_changed;
  };

  // Exports the item and its menu under `path` on the session bus; an error without a bus.
  static Result<std::unique_ptr<StatusNotifierItem>> create(std::string id, std::string path, Look look,
                                                            Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Each change is announced to the host with the protocol's signal.
  void set_title(const std::string& title);
  void set_tooltip(const std::string& tooltip);
  void set_active(bool active);
  void set_item_is_menu(bool item_is_menu);
  void set_icon(const std::string& name, const std::string& theme_path, const Pixels& icon);
  // The menu the host shows (null: an empty one). libdbusmenu keeps its own reference.
  void set_menu(GtkMenu* menu);

  bool registered() const { return registered_; }
  const std::string& path() const { return path_; }
  const std::string& menu_path() const { return menu_path_; }

 private:
  StatusNotifierItem(GDBusConnection* bus, std::string id, std::string path, Look look, Handlers handlers);

  void watcher_appeared();
  void watcher_vanished();
  void registration_done(unsigned generation, bool ok, const std::string& error);
  void emit(const char* signal, GVariant* args = nullptr);
  void properties_changed(std::initializer_list<const char*> names);
  GVariant* property(const char* name) const;
  void keep_pixels(const Pixels& icon);

  static void on_method_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                   const char* name, GError** error, gpointer self);

  GDBusConnection* bus_;
  std::string id_;
  std::string path_;
  std::string menu_path_;
  Look look_;
  // The picture as the protocol sends it: ARGB32 in network byte order.
  std::vector<std::uint8_t> argb_;
  std::uint32_t icon_width_ = 0;
  std::uint32_t icon_height_ = 0;
  Handlers handlers_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  bool registered_ = false;
  unsigned generation_ = 0;  // of the watcher we talk to; older answers are stale
  GCancellable* pending_ = nullptr;
  std::shared_ptr<StatusNotifierItem*> self_;  // answers that arrive after we are gone find it empty
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
};

}  // namespace tovra::gtk
