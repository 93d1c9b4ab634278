// The one question the tray asks of X11 itself; apart, because Xlib's macros clash with our names.
#include <gdk/gdkx.h>

#include <string>

namespace tovra::gtk::detail {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The tray manager owns this selection while it runs.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace tovra::gtk::detail
