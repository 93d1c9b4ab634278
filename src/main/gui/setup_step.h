#pragma once
// The set-up step of the desktop application, run once when the windows exist: data folders, the
// user database, the tray menu and its handlers, and start at login switched on the first time.
// Only the tray is the window thread's; the rest runs on a lane.
#include <chrono>
#include <filesystem>
#include <memory>

#include "framework/addons/autostart/autostart.h"
#include "framework/app.h"
#include "framework/gtk/webview_app.h"

namespace tovra::main::gui {

inline constexpr std::string_view kAutostartMarker = ".autostart-initialized";
inline constexpr std::chrono::seconds kAlertStartDelay{5};

// Switches start at login on when it is off (or cannot be asked) and the marker is missing from
// the data directory, then writes the empty marker. Every failure is ignored.
void start_at_login_once(addons::StartAtLogin& autostart, const Result<std::filesystem::path>& data_dir);

// The disk work of set-up (data folders, the user database, the delayed alert start, start at
// login and its marker), started on the in-order lane so that the window's thread never waits
// for the disk; synchronous commands queue behind it.
void start_disk_setup(const std::shared_ptr<App>& app, std::shared_ptr<addons::StartAtLogin> autostart);

// Starts the disk work and attaches the tray on the calling (window's) thread. An error
// (building the tray menu) is fatal to the application.
Result<void> run_setup(const std::shared_ptr<App>& app, gtk::SetupContext& context,
                       std::shared_ptr<addons::StartAtLogin> autostart);

}  // namespace tovra::main::gui
