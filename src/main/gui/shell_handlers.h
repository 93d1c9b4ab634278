#pragma once
// The window-event, tray icon and tray menu handlers: plain functions over events, so they run
// the same with a real desktop or a test's stand-in window host.
#include <string_view>

#include "framework/app.h"
#include "framework/shell_events.h"

namespace tovra::main::gui {

inline constexpr std::string_view kMenuShow = "tray-show";
inline constexpr std::string_view kMenuQuit = "tray-quit";

// A close request on any window hides it and keeps it; other events change nothing.
void on_window_event(WindowHost& windows, WindowEvent& event);

// Shows, un-minimises and focuses "main" when it exists; failures are ignored.
void show_main(WindowHost& windows);

// Only a left click, at the release of the button, shows the main window.
void on_tray_icon_event(WindowHost& windows, const TrayIconEvent& event);

// "tray-show" shows the main window; "tray-quit" asks the application to exit with 0.
void on_menu_event(App& app, const MenuEvent& event);

}  // namespace tovra::main::gui
