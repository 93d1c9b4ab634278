#include "framework/gtk/desktop_libraries.h"

namespace tovra::gtk {

const Result<DbusmenuLibrary>& dbusmenu_library() {
  static const Result<DbusmenuLibrary> library = lazy::load<DbusmenuLibrary>(
      "libdbusmenu-gtk3.so.4",
      [](lazy::Binder& binder, DbusmenuLibrary& table) { TOVRA_DBUSMENU_FUNCTIONS(TOVRA_LAZY_BIND) });
  return library;
}

const Result<LibnotifyLibrary>& libnotify_library() {
  static const Result<LibnotifyLibrary> library = lazy::load<LibnotifyLibrary>(
      "libnotify.so.4",
      [](lazy::Binder& binder, LibnotifyLibrary& table) { TOVRA_LIBNOTIFY_FUNCTIONS(TOVRA_LAZY_BIND) });
  return library;
}

}  // namespace tovra::gtk
