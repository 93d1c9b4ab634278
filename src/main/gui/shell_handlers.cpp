/*
 * Turns window, tray and menu events into calls on the window host or the application. The tray
 * click and the menu entry share show_main, which brings back a window that on_window_event has
 * hidden.
 */
#include "main/gui/shell_handlers.h"

namespace tovra::main::gui {

void on_window_event(WindowHost& windows, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  (void)windows.hide(event.label);
  event.prevent_close = true;
}

void show_main(WindowHost& windows) {
  if (!windows.has_window("main")) return;
  (void)windows.show("main");
  (void)windows.unminimize("main");
  (void)windows.set_focus("main");
}

void on_tray_icon_event(WindowHost& windows, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::Click) return;
  if (event.button != TrayIconEvent::Button::Left) return;
  // Press and release are separate states of one click; acting on the release alone shows the
  // window once.
  if (event.state != TrayIconEvent::ButtonState::Released) return;
  show_main(windows);
}

void on_menu_event(App& app, const MenuEvent& event) {
  if (event.id == kMenuShow) {
    if (auto windows = app.windows()) show_main(*windows);
  } else if (event.id == kMenuQuit) {
    app.request_exit(0);
  }
}

}  // namespace tovra::main::gui
