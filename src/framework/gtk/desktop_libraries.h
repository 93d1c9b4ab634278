#pragma once
// The desktop's helper libraries that only come into play after the first window is on screen,
// opened the first time they are needed (see framework/lazy_library.h): the tray menu's DBusMenu
// and desktop notifications.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <libnotify/notify.h>

#include "framework/lazy_library.h"

// clang-format off
#define TOVRA_DBUSMENU_FUNCTIONS(X) \
  X(dbusmenu_server_new) \
  X(dbusmenu_server_set_root) \
  X(dbusmenu_menuitem_new) \
  X(dbusmenu_gtk_parse_menu_structure)
// clang-format on

// clang-format off
#define TOVRA_LIBNOTIFY_FUNCTIONS(X) \
  X(notify_init) \
  X(notify_is_initted) \
  X(notify_uninit) \
  X(notify_get_server_caps) \
  X(notify_notification_new) \
  X(notify_notification_show)
// clang-format on

namespace tovra::gtk {

struct DbusmenuLibrary {
  TOVRA_DBUSMENU_FUNCTIONS(TOVRA_LAZY_SLOT)
};
struct LibnotifyLibrary {
  TOVRA_LIBNOTIFY_FUNCTIONS(TOVRA_LAZY_SLOT)
};

// libdbusmenu-gtk3 (with libdbusmenu-glib), opened on the first call, or why it could not be.
const Result<DbusmenuLibrary>& dbusmenu_library();
// libnotify, opened on the first call, or why it could not be.
const Result<LibnotifyLibrary>& libnotify_library();

}  // namespace tovra::gtk
