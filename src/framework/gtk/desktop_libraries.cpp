/*
 * Builds the two library accessors from the header's function lists, one library name each.
 */
#include "framework/gtk/desktop_libraries.h"

namespace tovra::gtk {

TOVRA_LAZY_LIBRARY(DbusmenuLibrary, dbusmenu_library, "libdbusmenu-gtk3.so.4", TOVRA_DBUSMENU_FUNCTIONS)
TOVRA_LAZY_LIBRARY(LibnotifyLibrary, libnotify_library, "libnotify.so.4", TOVRA_LIBNOTIFY_FUNCTIONS)

}  // namespace tovra::gtk
