#pragma once
// Assembling the application: logger, the five start-up states in order, the command handler,
// and the set-up step's data-directory part. The GTK entry point and tovra-invoke both build on
// this, so every command runs the same way with or without a display.
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"

namespace tovra::main {

inline constexpr std::string_view kLogTarget = "tovra_maps_macos";

// Creates the application, registers the add-ons (`register_addons`, when given), then routing,
// geocoding, alerts, peer-sharing and search-database states in that order, and installs the
// command table as the command handler.
std::shared_ptr<App> assemble(AppSettings settings, const std::function<void(App&)>& register_addons = {});

// The build-time settings (the maker's service origin).
AppSettings default_settings();

// Set-up: data-directory folders (errors ignored) and the user database.
void setup_data_directory(App& app);
void setup_user_database(App& app);

// Quitting: sets every task's token and joins every thread of the run time. A task that has not
// ended after a grace period is named in the log and waited for all the same.
void stop_every_task(App& app);

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. A thread that cannot be created
// ends the process with "unable to create thread with 8MiB stack: {}"; `fn` failing ends it
// with status 101.
void run_on_large_stack(const std::string& thread_name, const std::function<bool()>& fn);

}  // namespace tovra::main
